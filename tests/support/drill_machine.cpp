#include "support/drill_machine.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "support/fake_system.hpp"
#include "support/temp_dir.hpp"
#include "support/qr_decode.hpp"
#include "sysinfo_collector/version.hpp"

namespace {

const std::string kBanner = std::string("ozrin ") + sysinfo_collector::VERSION;

}  // namespace

namespace fs = std::filesystem;

namespace {

std::string random_token() {
  std::random_device device;
  return std::to_string(::getpid()) + "-" + std::to_string(device()) + std::to_string(device());
}

void remove_entry(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

DrillMachine::DrillMachine() : token_(random_token()) {
  for (const char* sub : {"proc", "sys", "bin", "etc-upper", "etc-work", "run", "realproc"}) {
    fs::create_directories(dir_.path() / sub);
  }
  // The real process files, reached through a procfs mounted beside the fake /proc.
  const fs::path realproc = dir_.path() / "realproc";
  fs::create_symlink(realproc / "self", dir_.path() / "proc/self");
  fs::create_symlink(realproc / "thread-self", dir_.path() / "proc/thread-self");
  (void)dir_.write("run/ozrin.conf", kAllModules);

  proc_file("meminfo", "MemTotal:       16252928 kB\nMemFree:         1234 kB\n");
  proc_file("cpuinfo", fixture_text("proc/cpuinfo-physical"));
  sys_file("devices/system/clocksource/clocksource0/available_clocksource", "tsc hpet acpi_pm \n");
  release_file("caldraos-release", "CaldraOS 9.2 (Drill)\n");
  release_absent("olvane-release");
  program("lscpu", "printf '%s' " + shell_quote(healthy_lscpu()));
  program("uname",
          "case \"$1\" in -r) echo 6.6.30-1 ;; -m) echo " + machine() + " ;; *) exit 1 ;; esac");
  program("systemd-detect-virt", "echo none; exit 1");
}

DrillMachine::~DrillMachine() { (void)survivors(); }

void DrillMachine::proc_file(std::string_view name, std::string_view content) const {
  remove_entry(dir_.path() / "proc" / name);
  (void)dir_.write("proc/" + std::string(name), content);
}
void DrillMachine::proc_directory(std::string_view name) const {
  remove_entry(dir_.path() / "proc" / name);
  fs::create_directories(dir_.path() / "proc" / name);
}
void DrillMachine::proc_absent(std::string_view name) const {
  remove_entry(dir_.path() / "proc" / name);
}

void DrillMachine::sys_file(std::string_view path, std::string_view content) const {
  remove_entry(dir_.path() / "sys" / path);
  (void)dir_.write("sys/" + std::string(path), content);
}
void DrillMachine::sys_directory(std::string_view path) const {
  remove_entry(dir_.path() / "sys" / path);
  fs::create_directories(dir_.path() / "sys" / path);
}
void DrillMachine::sys_absent(std::string_view path) const {
  remove_entry(dir_.path() / "sys" / path);
}

void DrillMachine::release_file(std::string_view name, std::string_view content) const {
  remove_entry(dir_.path() / "etc-upper" / name);
  remove_entry(dir_.path() / "etc-upper" / (std::string(name) + ".whiteout"));
  (void)dir_.write("etc-upper/" + std::string(name), content);
}
void DrillMachine::release_directory(std::string_view name) const {
  remove_entry(dir_.path() / "etc-upper" / name);
  remove_entry(dir_.path() / "etc-upper" / (std::string(name) + ".whiteout"));
  fs::create_directories(dir_.path() / "etc-upper" / name);
}
void DrillMachine::release_absent(std::string_view name) const {
  remove_entry(dir_.path() / "etc-upper" / name);
  // Marked for a whiteout: made inside the namespace, where mknod is allowed.
  (void)dir_.write("etc-upper/" + std::string(name) + ".whiteout", "");
}

void DrillMachine::program(std::string_view name, std::string_view body) const {
  remove_entry(dir_.path() / "bin" / name);
  (void)dir_.script("bin/" + std::string(name), body);
}
void DrillMachine::program_absent(std::string_view name) const {
  remove_entry(dir_.path() / "bin" / name);
}
void DrillMachine::every_program(std::string_view body) const {
  for (const char* name : {"lscpu", "uname", "systemd-detect-virt"}) program(name, body);
}

DrillMachine::Outcome DrillMachine::run(RunOptions options) const {
  Outcome outcome;
  if (!fs::exists(kUnshare)) {
    outcome.skipped = true;
    outcome.why = std::string(kUnshare) + " is not installed";
    return outcome;
  }
  const std::string root = dir_.path().string();
  const auto q = [](const std::string& text) { return shell_quote(text); };

  std::string script = "fail() { echo \"cannot stage the machine: $1\" >&2; exit " +
                       std::to_string(kSetupFailed) +
                       "; }\n"
                       "mount --make-rprivate / || fail 'private propagation'\n";
  // Release files: whiteouts for the absent ones, then the overlay on /etc.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "etc-upper")) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".whiteout";
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      const std::string target =
          (dir_.path() / "etc-upper" / name.substr(0, name.size() - suffix.size())).string();
      script += "rm -f " + q(entry.path().string()) + " && mknod " + q(target) +
                " c 0 0 || fail whiteout\n";
    }
  }
  script += "mount -t overlay overlay -o " +
            q("lowerdir=/etc,upperdir=" + root + "/etc-upper,workdir=" + root + "/etc-work") +
            " /etc || fail 'overlay on /etc'\n"
            "mount --bind " +
            q(root + "/sys") +
            " /sys || fail /sys\n"
            "mount -t proc proc " +
            q(root + "/realproc") +
            " || fail procfs\n"
            // ozrin keeps this shell's pid; the sanitizers look it up by number.
            "ln -s " +
            q(root + "/realproc/") + "$$ " + q(root + "/proc/") +
            "$$ || fail pid\n"
            "mount --bind " +
            q(root + "/proc") +
            " /proc || fail /proc\n"
            "cd " +
            q(root + "/run") + " || fail 'working directory'\n" + launch_.staging +
            "\n"
            "PATH=" +
            q(root + "/bin") + " exec " + launch_.prefix + " " + q(OZRIN_BINARY) + " " +
            launch_.redirections + "\n";

  options.args = {"--mount"};
  if (launch_.pid_namespace) options.args.insert(options.args.end(), {"--pid", "--fork"});
  options.args.insert(options.args.end(), {"/bin/sh", "-c", script});
  options.cwd = dir_.path();
  options.env["HOME"] = root + "/run";
  options.env["OZRIN_DRILL_TOKEN"] = token_;
  options.unset_env.emplace_back("TERM");
  options.unset_env.emplace_back("NO_COLOR");
  outcome.result = run_binary(kUnshare, options);
  if (outcome.result.exit_status == kSetupFailed ||
      (outcome.result.out.empty() && outcome.result.err.rfind("unshare:", 0) == 0)) {
    outcome.skipped = true;
    outcome.why = "no private mount namespace with bind mounts, procfs and an overlay here: " +
                  outcome.result.err;
  }
  return outcome;
}

std::vector<std::string> DrillMachine::survivors() const {
  const std::string mark = "OZRIN_DRILL_TOKEN=" + token_;
  const auto scan = [&] {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      // A zombie, or a process gone meanwhile, reads as empty.
      const std::string environ = read_file(entry.path() / "environ");
      std::size_t at = 0;
      bool carries = false;
      while (at < environ.size()) {
        const std::size_t end = environ.find('\0', at);
        const std::string_view var = std::string_view(environ).substr(at, end - at);
        if (var == mark) carries = true;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!carries) continue;
      std::string command = read_file(entry.path() / "cmdline");
      for (char& c : command) {
        if (c == '\0') c = ' ';
      }
      found.emplace_back(pid, name + " " + command);
    }
    return found;
  };
  auto found = scan();
  for (int i = 0; i < 40 && !found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = scan();
  }
  std::vector<std::string> described;
  for (const auto& [pid, text] : found) {
    ::kill(pid, SIGKILL);  // the suite leaves nothing running, even after a failed drill
    described.push_back(text);
  }
  return described;
}

std::string DrillMachine::healthy_lscpu() { return fixture_text("lscpu/x86-physical.txt"); }

std::string DrillMachine::machine() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

std::vector<std::string> DrillMachine::healthy_report() {
  return {"Release: CaldraOS 9.2 (Drill)", "Kernel: 6.6.30-1." + machine(),
          "CPU: VendorA Example 8-Core Processor (16 cores)", "Memory: 15.5 GB",
          "KVM: Physical Machine"};
}

std::vector<std::string> report_lines(const std::string& out) {
  const std::vector<std::string> lines = lines_of(out);
  if (lines.size() < 8) return {"(only " + std::to_string(lines.size()) + " lines)"};
  return {lines.begin() + 3, lines.begin() + 8};
}

std::string check_full_run(const std::string& out, const std::vector<std::string>& report,
                           const std::string& payload) {
  const std::vector<std::string> lines = lines_of(out);
  if (lines.size() < 12) return "too few lines:\n" + out;
  const std::vector<std::string> head(lines.begin(), lines.begin() + 3);
  if (head != std::vector<std::string>{kBanner, "", "=== System Information ==="}) {
    return "unexpected start:\n" + out;
  }
  if (report_lines(out) != report) return "unexpected report:\n" + out;
  std::smatch time;
  static const std::regex kTime(R"(Time: (\d{4})/(\d\d)/(\d\d) \d\d:\d\d:\d\d)");
  if (!std::regex_match(lines[8], time, kTime)) return "unexpected time line: " + lines[8];
  if (lines[9] != "" || lines[10] != "=== QR Code (ASCII) ===") {
    return "no QR block after the report:\n" + out;
  }
  std::string symbol;
  for (std::size_t i = 11; i < lines.size(); ++i) symbol += lines[i] + "\n";
  const auto grid = grid_from_printed(symbol, sysinfo_collector::detail::SymbolStyle::half_blocks);
  if (!grid) return "the QR block is no symbol:\n" + symbol;
  std::string expected = payload;
  const std::string date = time[1].str() + time[2].str() + time[3].str();
  if (const auto at = expected.find("{date}"); at != std::string::npos) {
    expected.replace(at, 6, date);
  }
  const std::vector<std::string> decoded = decode_grid(*grid);
  if (decoded != std::vector<std::string>{expected}) {
    std::string text = "the symbol decodes to";
    for (const auto& d : decoded) text += " [" + d + "]";
    return text + ", expected [" + expected + "]";
  }
  return "";
}
