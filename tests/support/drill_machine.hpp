#pragma once
// A staged machine for fault drills: one run of the built ozrin inside a
// private mount namespace (made by unshare), where a directory of this
// object stands in for /proc and for /sys, an overlay on /etc carries the
// release files, and fake programs make up the whole PATH. The staged /proc
// holds the kernel files of the drill (any of them may be a directory) and
// links self, thread-self and ozrin's own pid to a real procfs, for the
// sanitizers. The host's files and mounts never change.
//
// Every process of a run carries a unique environment variable, so that
// survivors() finds whatever the run left behind, however it was started.
//
// By default the machine is a healthy physical x86_64 server (see
// healthy_report()); a drill changes what it needs.

#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

class DrillMachine {
 public:
  DrillMachine();
  ~DrillMachine();
  DrillMachine(const DrillMachine&) = delete;
  DrillMachine& operator=(const DrillMachine&) = delete;

  // /proc/<name> (meminfo, cpuinfo): a file with this content, a directory
  // in its place (it opens, reading fails), or nothing at all.
  void proc_file(std::string_view name, std::string_view content) const;
  void proc_directory(std::string_view name) const;
  void proc_absent(std::string_view name) const;
  // The same under /sys, e.g. "class/dmi/id/sys_vendor".
  void sys_file(std::string_view path, std::string_view content) const;
  void sys_directory(std::string_view path) const;
  void sys_absent(std::string_view path) const;
  // /etc/<name> (caldraos-release, olvane-release).
  void release_file(std::string_view name, std::string_view content) const;
  void release_directory(std::string_view name) const;
  void release_absent(std::string_view name) const;

  // A fake program on PATH with this /bin/sh body (built-ins and absolute
  // paths only: PATH holds nothing else), or no such program at all.
  void program(std::string_view name, std::string_view body) const;
  void program_absent(std::string_view name) const;
  // The same body for lscpu, uname and systemd-detect-virt.
  void every_program(std::string_view body) const;

  // How ozrin is started, for drills of what a process inherits: `staging`
  // runs first inside the namespace (shell lines, e.g. "mount -t tmpfs tmpfs
  // /dev"), `prefix` stands before the binary on its exec line (absolute
  // paths: e.g. "/usr/bin/env --ignore-signal=INT"), `redirections` after it
  // (e.g. "<&- >&-"); with `pid_namespace` ozrin is process 1 of a PID
  // namespace of its own, as a container's entry point is.
  struct Launch {
    std::string staging{};
    std::string prefix{};
    std::string redirections{};
    bool pid_namespace = false;
  };
  void launch(Launch how) { launch_ = std::move(how); }

  // Runs ozrin. `options.env`, `interrupt_*` and `kill_after` are honoured;
  // the working directory, PATH and HOME are the machine's. A run whose
  // namespace could not be made comes back with `skipped` set.
  struct Outcome {
    RunResult result;
    bool skipped = false;
    std::string why;  // the reason for a skip
  };
  Outcome run(RunOptions options = {}) const;

  // Processes of the last run still alive after a grace period of two
  // seconds, as "pid command line"; they are killed before this returns.
  std::vector<std::string> survivors() const;

  // The fixture lscpu prints on a healthy machine, and the report lines 4 to
  // 8 (Release to KVM) that the healthy machine gives, with the uname
  // machine field of this host.
  static std::string healthy_lscpu();
  static std::vector<std::string> healthy_report();
  static std::string machine();

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string token_;
  Launch launch_;
};

// Checks of a finished run, for EXPECT_* in the drills.
// The run's report lines 4 to 8 (Release to KVM), or a note on why there
// are none.
std::vector<std::string> report_lines(const std::string& out);
// The whole output checked line by line: banner, empty line, header, the
// given report lines, a time line, then the QR block, whose symbol must
// decode to exactly `payload` with its {date} replaced by the run's date.
// Empty when all is well, else what differs.
std::string check_full_run(const std::string& out, const std::vector<std::string>& report,
                           const std::string& payload);
