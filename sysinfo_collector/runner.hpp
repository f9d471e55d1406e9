#pragma once
// The command runner: shell_exec, with Command and CommandResult. core.hpp
// includes this header, so that it offers the whole core as before.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

namespace detail {

// The most seconds any one program that a collector runs (lscpu, uname,
// systemd-detect-virt) may take before it is killed and counts as failed.
inline constexpr int kProbeTimeout = 5;

}  // namespace detail

// What shell_exec returns.
struct CommandResult {
  // 0 success; 1..255 the program's own status; -1 time-out; -2 not found;
  // -3 any other failure; other negatives: the negated number of the ending signal.
  int code = 0;
  // Trimmed standard output on 0; trimmed standard error (or standard output
  // when that is empty) on the program's own failure; the runner's text on -1..-3.
  std::string output;

  bool operator==(const CommandResult&) const = default;
};

// A command: a text split at runs of white space (no shell syntax), or an
// argument vector used unchanged.
class SYSINFO_COLLECTOR_EXPORT Command {
 public:
  // Implicit on purpose: shell_exec("uname -r") reads as it is written.
  Command(const char* text);
  Command(std::string_view text);
  Command(const std::string& text);
  Command(std::vector<std::string> argv);
  Command(std::initializer_list<std::string> argv);

  [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
};

// Runs a program directly (no shell), found on PATH when its name has no
// slash, with both outputs captured and drained together, for at most
// `timeout` seconds in all. Every failure becomes a code; only the console
// interrupt passes, as Interrupted, after the program has been killed and reaped.
// The program gets the caller's standard input and no other descriptor of
// the caller's, close-on-exec or not: its 1 and 2 are the runner's pipes,
// and everything from 3 up is closed.
//
// The PATH search goes on past every entry that fails to start (no execute
// permission, a link loop, a file no loader accepts); when nothing starts,
// the code is -2 if every entry was missing, else -3 with the first other
// reason.
//
// The program runs in a process group of its own. When it ends, or is killed
// at its time-out or on the interrupt, whatever is left in that group is
// killed too. What it started outside its group (a new session, another
// group) is reached only when the caller is a child subreaper (see
// become_child_subreaper): then every child of the caller that was not its
// child when the program started counts as left behind by the program, and is
// killed with its group and reaped, again until none is left, before this
// returns; a program that another call of this function has running (in
// another thread) is passed over. Such a caller must not start children of
// its own from another thread meanwhile (they would be ended too), nor reap
// with waitpid(-1), and orphans of its other children that reach it during
// the call are ended too. Its calls from several threads take turns while
// one starts a program and while one reaps and sweeps, and run at once
// otherwise. A caller that is no subreaper gets the group kill alone: a
// process that left the group outlives the call. So does all of it where no
// procfs is mounted, or only one of another PID namespace, whose numbers name
// other processes here (the children cannot be listed; a warning is logged).
//
// Threads: may be called from several threads at once; each call knows only
// its own program. At most 64 programs run at once from one process: a
// call beyond waits until another's program has ended. The handlers of
// install_interrupt_handler end every program that a call has running, in
// whichever thread, and one that a call is starting meanwhile.
//
// Fork: a child forked while calls run in other threads owns none of their
// programs (its handlers end none of them, its calls sweep none of them) and
// has an interrupt pipe of its own (interrupt.hpp); it may call this at
// once. Only the forking thread goes on in the child, so its calls do not
// wait for the parent's.
//
// A program that refuses the kill (it switched its user ids and the caller
// is not privileged) is not waited for: at its time-out the code is -1 and
// the program runs on. A caller that ignores SIGCHLD, or reaps with
// waitpid(-1) from another thread, loses the program's exit status: once the
// program has ended and its output is drained the code is -3, "Command
// execution error: exit status lost (...)".
//
// Where posix_spawn cannot make a child at all (a container profile that
// refuses clone3 with EPERM), the program is started by fork and exec with
// the same set-up and the same codes; no pthread_atfork handler runs in that
// child.
SYSINFO_COLLECTOR_EXPORT CommandResult shell_exec(
    const Command& cmd, int timeout = 10, const std::optional<std::string>& cwd = std::nullopt);

}  // namespace sysinfo_collector
