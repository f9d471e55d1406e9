// Fault drills: the built ozrin on a staged machine where things are broken
// the way production servers break: programs that hang, linger, flood,
// print garbage, die or are missing; kernel and release files that are
// empty or unreadable; the console interrupt at each stage. Each drill
// checks the exact output, the exit status and that nothing is left running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/drill_machine.hpp"
#include "support/fake_system.hpp"
#include "support/mount_namespace.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/version.hpp"

namespace {

const std::string kBanner = std::string("ozrin ") + sysinfo_collector::VERSION;

}  // namespace

namespace {

using std::chrono::seconds;

// The payload of a healthy run; {date} is the run's own date.
std::string payload(const std::string& os, const std::string& spec, const std::string& kernel,
                    const std::string& kvm) {
  return "Time:{date}\nOS:" + os + "\nSpec:" + spec + "\nKernel:" + kernel + "\nKvm:" + kvm;
}

std::string healthy_kernel() { return "6.6.30-1." + DrillMachine::machine(); }

// Empty when `out` is the whole output of a run on the healthy machine.
std::string check_healthy_run(const std::string& out) {
  return check_full_run(
      out, DrillMachine::healthy_report(),
      payload("CaldraOS 9.2 (Drill)", "VendorA (16 C) | 15.5 GB", healthy_kernel(), "0"));
}

// Runs `machine` and checks that the run is the healthy machine's whole run,
// with nothing left behind (unless the run was skipped).
DrillMachine::Outcome run_expecting_healthy(const DrillMachine& machine) {
  RunOptions options;
  options.kill_after = seconds(90);
  DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) return run;
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(check_healthy_run(run.result.out), "");
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  return run;
}

// The report when every program fails: memory, the release and the
// kernel files still speak; the CPU and the kernel release are unknown.
const std::vector<std::string>& programs_failed_report() {
  static const std::vector<std::string> kReport = {"Release: CaldraOS 9.2 (Drill)",
                                                   "Kernel: Unknown", "CPU: Unknown",
                                                   "Memory: 15.5 GB", "KVM: Physical Machine"};
  return kReport;
}
std::string programs_failed_payload() {
  return payload("CaldraOS 9.2 (Drill)", "Unknown | 15.5 GB", "Unknown", "0");
}

}  // namespace

TEST(FaultDrill, HealthyMachineGivesTheFullReport) {
  DrillMachine machine;
  const DrillMachine::Outcome run = machine.run();
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(check_healthy_run(run.result.out), "");
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

// Five probes (lscpu three times, uname -r, systemd-detect-virt), each cut
// at its 5-second time-out: about 25 s, far inside the 60 s bound.
TEST(FaultDrill, EveryProgramHangsAndTheRunStillEndsCleanly) {
  DrillMachine machine;
  // A child in the program's group hangs too, so the kill must reach the group.
  machine.every_program("/bin/sleep 600 &\nexec /bin/sleep 600");
  RunOptions options;
  options.kill_after = seconds(90);
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_LT(run.result.elapsed, seconds(60));
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(check_full_run(run.result.out, programs_failed_report(), programs_failed_payload()),
            "");
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

TEST(FaultDrill, GrandchildHoldingTheOutputPipeIsCutAtTheTimeOut) {
  DrillMachine machine;
  // uname answers at once but leaves a child behind that keeps its output open.
  machine.program("uname", "/bin/sleep 600 &\necho 6.6.30-1");
  RunOptions options;
  options.kill_after = seconds(90);
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_LT(run.result.elapsed, seconds(60));
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(
      check_full_run(run.result.out,
                     {"Release: CaldraOS 9.2 (Drill)", "Kernel: Unknown",
                      "CPU: VendorA Example 8-Core Processor (16 cores)", "Memory: 15.5 GB",
                      "KVM: Physical Machine"},
                     payload("CaldraOS 9.2 (Drill)", "VendorA (16 C) | 15.5 GB", "Unknown", "0")),
      "");
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

TEST(FaultDrill, ChildLeftRunningByAProgramThatFinishedIsNotLeftBehind) {
  DrillMachine machine;
  // systemd-detect-virt answers, closes its pipes, and leaves a child running.
  machine.program("systemd-detect-virt",
                  "/bin/sleep 600 </dev/null >/dev/null 2>&1 &\necho none; exit 1");
  const DrillMachine::Outcome run = machine.run();
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(report_lines(run.result.out), DrillMachine::healthy_report());
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

TEST(FaultDrill, FiftyMegabytesOfOutputAreDrainedWithoutStalling) {
  DrillMachine machine;
  // The real answer first, then 50 MB on each stream.
  machine.program("lscpu", "printf '%s' " + shell_quote(DrillMachine::healthy_lscpu()) +
                               "\n/usr/bin/yes 'filler line of output' | /usr/bin/head -c 52428800"
                               "\n/usr/bin/head -c 52428800 /dev/zero | /usr/bin/tr '\\000' e >&2");
  machine.program("systemd-detect-virt",
                  "/usr/bin/head -c 52428800 /dev/zero | /usr/bin/tr '\\000' n\nexit 1");
  const DrillMachine::Outcome run = run_expecting_healthy(machine);
  if (run.skipped) GTEST_SKIP() << run.why;
}

// Programs that fail fast in every other way the runner knows.
TEST(FaultDrill, ProgramsThatFailFastLeaveOnlyTheirFacts) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> programs;  // name, body; null: missing
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 on standard output",
       {{"lscpu", "printf 'Vendor ID: \\377\\376\\n'"},
        {"uname", "printf '6.6\\300\\200\\n'"},
        {"systemd-detect-virt", "printf '\\355\\240\\200'"}}},
      {"invalid UTF-8 on standard error with a failure status",
       {{"lscpu", "printf '\\377' >&2; exit 3"},
        {"uname", "printf '\\377' >&2; exit 3"},
        {"systemd-detect-virt", "printf '\\377' >&2; exit 3"}}},
      {"killed by signals",
       {{"lscpu", "kill -SEGV $$"},
        {"uname", "kill -KILL $$"},
        {"systemd-detect-virt", "kill -TERM $$"}}},
      {"output without end",
       {{"lscpu", "exec /usr/bin/cat /dev/zero"},
        {"uname", "exec /usr/bin/yes"},
        {"systemd-detect-virt", "exec /usr/bin/cat /dev/zero >&2"}}},
      {"missing", {{"lscpu", nullptr}, {"uname", nullptr}, {"systemd-detect-virt", nullptr}}},
      {"not executable", {{"lscpu", ""}, {"uname", ""}, {"systemd-detect-virt", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    for (const auto& [name, body] : c.programs) {
      if (body == nullptr) {
        machine.program_absent(name);
      } else if (*body == '\0') {
        machine.program(name, "exit 0");
        std::filesystem::permissions(machine.root() / "bin" / name,
                                     std::filesystem::perms::owner_read);
      } else {
        machine.program(name, body);
      }
    }
    const DrillMachine::Outcome run = machine.run();
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(check_full_run(run.result.out, programs_failed_report(), programs_failed_payload()),
              "");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

TEST(FaultDrill, EmptyMissingAndUnreadableKernelFiles) {
  const std::string clocksource = "devices/system/clocksource/clocksource0/available_clocksource";
  const std::string vm_physical = "KVM: Physical Machine";
  const std::string cpu = "CPU: VendorA Example 8-Core Processor (16 cores)";
  const std::string release = "Release: CaldraOS 9.2 (Drill)";
  const std::string kernel = "Kernel: " + healthy_kernel();
  struct Case {
    std::string name;
    std::function<void(const DrillMachine&)> stage;
    std::vector<std::string> report;
    std::string spec;
    std::string kvm;
  };
  const std::vector<Case> cases = {
      {"empty meminfo",
       [](const DrillMachine& m) { m.proc_file("meminfo", ""); },
       {release, kernel, cpu, "Memory: Unknown", vm_physical},
       "VendorA (16 C) | Unknown",
       "0"},
      {"meminfo is a directory",
       [](const DrillMachine& m) { m.proc_directory("meminfo"); },
       {release, kernel, cpu, "Memory: Unknown", vm_physical},
       "VendorA (16 C) | Unknown",
       "0"},
      {"no meminfo",
       [](const DrillMachine& m) { m.proc_absent("meminfo"); },
       {release, kernel, cpu, "Memory: Unknown", vm_physical},
       "VendorA (16 C) | Unknown",
       "0"},
      {"meminfo line without a number",
       [](const DrillMachine& m) { m.proc_file("meminfo", "MemTotal:\n"); },
       {release, kernel, cpu, "Memory: Unknown", vm_physical},
       "VendorA (16 C) | Unknown",
       "0"},
      {"empty cpuinfo", [](const DrillMachine& m) { m.proc_file("cpuinfo", ""); },
       DrillMachine::healthy_report(), "VendorA (16 C) | 15.5 GB", "0"},
      {"cpuinfo is a directory",
       [](const DrillMachine& m) { m.proc_directory("cpuinfo"); },
       {release, kernel, cpu, "Memory: 15.5 GB", "KVM: Unknown"},
       "VendorA (16 C) | 15.5 GB",
       "-1"},
      {"cpuinfo with bytes that are not UTF-8",
       [](const DrillMachine& m) { m.proc_file("cpuinfo", "flags\t: \xff\xfe\n"); },
       {release, kernel, cpu, "Memory: 15.5 GB", "KVM: Unknown"},
       "VendorA (16 C) | 15.5 GB",
       "-1"},
      {"no cpuinfo", [](const DrillMachine& m) { m.proc_absent("cpuinfo"); },
       DrillMachine::healthy_report(), "VendorA (16 C) | 15.5 GB", "0"},
      {"clock sources unreadable",
       [clocksource](const DrillMachine& m) { m.sys_directory(clocksource); },
       {release, kernel, cpu, "Memory: 15.5 GB", "KVM: Unknown"},
       "VendorA (16 C) | 15.5 GB",
       "-1"},
      {"empty clock sources", [clocksource](const DrillMachine& m) { m.sys_file(clocksource, ""); },
       DrillMachine::healthy_report(), "VendorA (16 C) | 15.5 GB", "0"},
      {"aarch64 with an unreadable DMI vendor",
       [](const DrillMachine& m) {
         m.program("lscpu", "printf '%s' " + shell_quote(fixture_text("lscpu/aarch64.txt")));
         m.sys_directory("class/dmi/id/sys_vendor");
       },
       {release, kernel, "CPU: VendorC Example-N1 (2 cores)", "Memory: 15.5 GB", "KVM: Unknown"},
       "VendorC (2 C) | 15.5 GB",
       "-1"},
      {"aarch64 with an empty DMI vendor and no chassis file",
       [](const DrillMachine& m) {
         m.program("lscpu", "printf '%s' " + shell_quote(fixture_text("lscpu/aarch64.txt")));
         m.sys_file("class/dmi/id/sys_vendor", "");
       },
       {release, kernel, "CPU: VendorC Example-N1 (2 cores)", "Memory: 15.5 GB", vm_physical},
       "VendorC (2 C) | 15.5 GB",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    c.stage(machine);
    const DrillMachine::Outcome run = machine.run();
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(check_full_run(run.result.out, c.report,
                             payload("CaldraOS 9.2 (Drill)", c.spec, healthy_kernel(), c.kvm)),
              "");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

TEST(FaultDrill, BrokenReleaseFiles) {
  struct Case {
    std::string name;
    std::function<void(const DrillMachine&)> stage;
    std::string release;  // as the report shows it
    std::string os;       // as the payload carries it
  };
  const std::vector<Case> cases = {
      {"the first release file is a directory",
       [](const DrillMachine& m) {
         m.release_directory("caldraos-release");
         m.release_file("olvane-release", "Olvane Linux Server 8.9 (Final)\n");
       },
       "Olvane Linux Server 8.9 (Final)", "Olvane Linux 8.9"},
      {"both release files are directories",
       [](const DrillMachine& m) {
         m.release_directory("caldraos-release");
         m.release_directory("olvane-release");
       },
       "Unknown", "Unknown"},
      {"the first release file is not UTF-8",
       [](const DrillMachine& m) {
         m.release_file("caldraos-release", "Caldra\xffOS\n");
         m.release_file("olvane-release", "Olvane Linux 8.9\n");
       },
       "Olvane Linux 8.9", "Olvane Linux 8.9"},
      {"the first release file is empty: the second is not read",
       [](const DrillMachine& m) {
         m.release_file("caldraos-release", " \n");
         m.release_file("olvane-release", "Olvane Linux 8.9\n");
       },
       "Unknown", "Unknown"},
      {"no release file", [](const DrillMachine& m) { m.release_absent("caldraos-release"); },
       "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    c.stage(machine);
    const DrillMachine::Outcome run = machine.run();
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    std::vector<std::string> report = DrillMachine::healthy_report();
    report[0] = "Release: " + c.release;
    EXPECT_EQ(check_full_run(run.result.out, report,
                             payload(c.os, "VendorA (16 C) | 15.5 GB", healthy_kernel(), "0")),
              "");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// The console interrupt ends the run with "Operation cancelled" and status 1
// wherever it lands, and kills the program that runs at that moment.
namespace {

void expect_cancelled_before_report(const DrillMachine& machine, const DrillMachine::Outcome& run) {
  EXPECT_EQ(run.result.exit_status, 1) << run.result.err;
  EXPECT_EQ(run.result.out, kBanner + "\n\nOperation cancelled\n");
  EXPECT_LT(run.result.elapsed, seconds(60));
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

}  // namespace

TEST(FaultDrill, InterruptBeforeAnyProgram) {
  DrillMachine machine;
  machine.every_program("exec /bin/sleep 600");  // reached only if the interrupt were lost
  RunOptions options;
  options.interrupt_on_output = kBanner + "\n";
  options.kill_after = seconds(90);
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  expect_cancelled_before_report(machine, run);
}

TEST(FaultDrill, InterruptWhileAProgramRuns) {
  for (const char* program : {"lscpu", "uname", "systemd-detect-virt"}) {
    SCOPED_TRACE(program);
    DrillMachine machine;
    // The program raises the console interrupt at ozrin and goes on running,
    // with a child of its own.
    machine.program(program, "kill -INT $PPID\n/bin/sleep 600 &\nexec /bin/sleep 600");
    RunOptions options;
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    expect_cancelled_before_report(machine, run);
  }
}

TEST(FaultDrill, InterruptAsAProgramFinishes) {
  for (const char* program : {"lscpu", "uname", "systemd-detect-virt"}) {
    SCOPED_TRACE(program);
    DrillMachine machine;
    // The program has given its answer and is ending when the interrupt lands.
    const std::string answer = std::string(program) == "lscpu"
                                   ? "printf '%s' " + shell_quote(DrillMachine::healthy_lscpu())
                               : std::string(program) == "uname" ? "echo 6.6.30-1"
                                                                 : "echo none";
    machine.program(program, answer + "\nkill -INT $PPID\nexit 0");
    const DrillMachine::Outcome run = machine.run();
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.exit_status, 1) << run.result.err;
    EXPECT_EQ(run.result.out, kBanner + "\n\nOperation cancelled\n");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// After the last program the interrupt may land while the report or the
// symbol is printed, or after the run has ended: either way the output is
// whole up to where it stopped, and "Operation cancelled" ends it.
TEST(FaultDrill, InterruptAfterTheLastProgram) {
  DrillMachine machine;
  RunOptions options;
  options.interrupt_on_output = "=== System Information ===\n";
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  const std::string full_payload =
      payload("CaldraOS 9.2 (Drill)", "VendorA (16 C) | 15.5 GB", healthy_kernel(), "0");
  if (run.result.exit_status == 0) {
    EXPECT_EQ(check_full_run(run.result.out, DrillMachine::healthy_report(), full_payload), "");
  } else {
    EXPECT_EQ(run.result.exit_status, 1) << run.result.err;
    const std::string tail = "\nOperation cancelled\n";
    ASSERT_TRUE(run.result.out.ends_with(tail)) << run.result.out;
    const std::string before = run.result.out.substr(0, run.result.out.size() - tail.size());
    const std::vector<std::string> lines = lines_of(before);
    if (lines.size() == 9) {  // cut after the report block
      EXPECT_EQ(report_lines(before), DrillMachine::healthy_report());
    } else {  // cut after the QR block
      EXPECT_EQ(check_full_run(before, DrillMachine::healthy_report(), full_payload), "");
    }
  }
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

// A program that leaves a child in a session of its own, beyond the reach of
// its group: the child is ended with the step that started it, whether it
// let go of the pipes (the answer counts) or holds the output (the step is
// cut at its time-out, as for a child in the group).
TEST(FaultDrill, ChildInASessionOfItsOwnIsNotLeftBehind) {
  struct Case {
    const char* name;
    const char* program;
    std::string body;
    std::vector<std::string> report;
    std::string kernel;  // as the payload carries it
  };
  const std::vector<Case> cases = {
      {"let go of the pipes", "systemd-detect-virt",
       "/usr/bin/setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 &\necho none; exit 1",
       DrillMachine::healthy_report(), healthy_kernel()},
      {"holds the output",
       "uname",
       "/usr/bin/setsid /bin/sleep 600 &\necho 6.6.30-1",
       {"Release: CaldraOS 9.2 (Drill)", "Kernel: Unknown",
        "CPU: VendorA Example 8-Core Processor (16 cores)", "Memory: 15.5 GB",
        "KVM: Physical Machine"},
       "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    machine.program(c.program, c.body);
    RunOptions options;
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_LT(run.result.elapsed, seconds(60));
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(
        check_full_run(run.result.out, c.report,
                       payload("CaldraOS 9.2 (Drill)", "VendorA (16 C) | 15.5 GB", c.kernel, "0")),
        "");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// Every signal that ends a process by default, sent while a program runs
// with children in its group and in a session of their own: ozrin dies by
// that signal (its status names it) and takes all of them along.
TEST(FaultDrill, TerminatingSignalWhileAProgramRuns) {
  struct Case {
    const char* name;
    int number;
  };
  const std::vector<Case> cases = {{"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
                                   {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM},
                                   {"PIPE", SIGPIPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    // The signal is sent only once the session's child has left the group,
    // so that only the sweep can end it.
    machine.program("lscpu", std::string("/bin/sleep 600 &\n") +
                                 "/usr/bin/setsid /bin/sh -c 'echo > in-session; exec /bin/sleep "
                                 "600' &\n"
                                 "while [ ! -e in-session ]; do /bin/sleep 0.01; done\n"
                                 "kill -" +
                                 c.name + " $PPID\nexec /bin/sleep 600");
    RunOptions options;
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.signal, c.number) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, kBanner + "\n");
    EXPECT_LT(run.result.elapsed, seconds(60));
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// Kernel files that never open (a FIFO without a writer) or never end (a
// link to /dev/zero) are refused at once, as an unreadable file is. Before,
// the open of such a FIFO blocked until the console interrupt broke it, and
// the run then printed a report with "KVM: Unknown" before "Operation
// cancelled"; here the interrupt is sent only after 20 s, long after the run
// must have ended by itself.
TEST(FaultDrill, KernelFilesThatNeverOpenOrNeverEndFailAtOnce) {
  const auto fifo_at = [](const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  };
  const auto zero_at = [](const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_symlink("/dev/zero", path);
  };
  const std::string clocksource =
      "sys/devices/system/clocksource/clocksource0/available_clocksource";
  // Each breaks one file: meminfo costs the memory, the others the verdict.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      cases = {{"proc/cpuinfo", fifo_at},
               {"proc/meminfo", fifo_at},
               {"proc/cpuinfo", zero_at},
               {clocksource, zero_at}};
  for (const auto& [file, stage] : cases) {
    SCOPED_TRACE(file);
    DrillMachine machine;
    stage(machine.root() / file);
    const bool memory_lost = file == "proc/meminfo";
    RunOptions options;
    options.interrupt_after = seconds(20);
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
    EXPECT_LT(run.result.elapsed, seconds(20)) << "ended only by the interrupt";
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    std::vector<std::string> report = DrillMachine::healthy_report();
    report[3] = memory_lost ? "Memory: Unknown" : "Memory: 15.5 GB";
    report[4] = memory_lost ? "KVM: Physical Machine" : "KVM: Unknown";
    const std::string spec = memory_lost ? "VendorA (16 C) | Unknown" : "VendorA (16 C) | 15.5 GB";
    EXPECT_EQ(check_full_run(run.result.out, report,
                             payload("CaldraOS 9.2 (Drill)", spec, healthy_kernel(),
                                     memory_lost ? "0" : "-1")),
              "");
  }
}

// What ozrin inherits from whoever starts it: signals ignored, a PID
// namespace of its own, descriptors closed, a memory limit.

// A caller that ignores SIGCHLD (a script that set it to "IGNORE" before
// exec): the kernel would reap every program at once, so ozrin takes the
// default back and the run is whole and quick.
TEST(FaultDrill, SigchldInheritedAsIgnored) {
  DrillMachine machine;
  machine.launch({.prefix = "/usr/bin/env --ignore-signal=CHLD"});
  const DrillMachine::Outcome run = run_expecting_healthy(machine);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_LT(run.result.elapsed, seconds(20)) << "programs waited out to their time-outs";
}

// A background job of a script starts with SIGINT (and SIGQUIT) ignored, so
// that the console interrupt meant for the foreground does not reach it:
// ozrin keeps them ignored and completes its run.
TEST(FaultDrill, InheritedIgnoredInterruptStaysIgnored) {
  for (const char* signal : {"INT", "QUIT"}) {
    SCOPED_TRACE(signal);
    DrillMachine machine;
    machine.launch({.prefix = std::string("/usr/bin/env --ignore-signal=") + signal});
    machine.program("uname", std::string("kill -") + signal +
                                 " $PPID\n"
                                 "case \"$1\" in -r) echo 6.6.30-1 ;; -m) echo " +
                                 DrillMachine::machine() + " ;; *) exit 1 ;; esac");
    const DrillMachine::Outcome run = run_expecting_healthy(machine);
    if (run.skipped) GTEST_SKIP() << run.why;
  }
}

// Under the system-call filters it meets in containers and hardened units
// the run is the healthy machine's whole run, with nothing left behind: an
// older container engine profile that refuses clone3 with EPERM (glibc's
// posix_spawn then makes no child at all), and what a unit's
// SystemCallFilter=@system-service leaves out, with and without
// ~@privileged, where a refused call kills the process.
TEST(FaultDrill, SystemCallFiltersCostNoFact) {
  // Whether this kernel takes a filter at all (an emulator does not).
  const std::string probe =
      run_in_child([] { return install_syscall_filter({}, refuse_with(EPERM)); });
  if (probe.starts_with("skip:")) GTEST_SKIP() << probe;
  ASSERT_EQ(probe, "");
  struct Case {
    const char* name;
    const char* action;
    const char* sets;
  };
  const std::vector<Case> cases = {
      {"an engine profile that refuses clone3", "eperm", "clone3"},
      {"@system-service", "kill", "outside-system-service"},
      {"@system-service ~@privileged", "kill", "outside-system-service,privileged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrillMachine machine;
    machine.launch(
        {.prefix = shell_quote(OZRIN_WITH_SYSCALL_FILTER) + " " + c.action + " " + c.sets});
    RunOptions options;
    options.kill_after = seconds(90);
    // The leak check of a sanitized build traces the process (ptrace),
    // which @system-service refuses.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
        "detect_leaks=0";
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(check_healthy_run(run.result.out), "");
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// As process 1 of a PID namespace (a container's entry point) the kernel
// drops a signal's default action, so re-raising it ends nothing: ozrin
// ends itself with status 128 + the signal, with the program and its
// children, at once.
TEST(FaultDrill, TerminatingSignalEndsTheInitOfAPidNamespace) {
  for (const auto& [name, number] :
       std::vector<std::pair<const char*, int>>{{"TERM", SIGTERM}, {"HUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    DrillMachine machine;
    machine.launch({.pid_namespace = true});
    machine.program("lscpu", std::string("/bin/sleep 600 &\n/usr/bin/setsid /bin/sleep 600 &\n") +
                                 "kill -" + name + " $PPID\nexec /bin/sleep 600");
    RunOptions options;
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result.exit_status, 128 + number) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, kBanner + "\n");
    EXPECT_LT(run.result.elapsed, seconds(60));
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}

// Run by an unprivileged user, ozrin cannot kill a program that made itself
// root for good (a set-user-ID helper): it stops waiting at the time-out and
// goes on, the program left running (the drill ends it afterwards).
TEST(FaultDrill, ProgramThatCannotBeKilledIsLeftAtItsTimeOut) {
  namespace fs = std::filesystem;
  DrillMachine machine;
  // The helper is set-user-ID root and runs only for the group nogroup.
  const fs::path helper = machine.root() / "hold_as_root";
  fs::copy_file(OZRIN_HOLD_AS_ROOT, helper);
  // Only root can give a file to root; an ordinary builder skips.
  if (::chown(helper.c_str(), 0, 65534) != 0) {
    GTEST_SKIP() << "cannot give the helper to root: " << std::strerror(errno);
  }
  ASSERT_EQ(::chmod(helper.c_str(), 04750), 0);
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  machine.program("systemd-detect-virt", "exec " + shell_quote(helper.string()));
  for (const auto& dir : {"bin", "run"}) {
    for (const auto& entry : fs::recursive_directory_iterator(machine.root() / dir)) {
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
  }
  machine.launch({.prefix = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups"});
  RunOptions options;
  options.kill_after = seconds(90);
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_LT(run.result.elapsed, seconds(60)) << "waited for the program past its time-out";
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(check_healthy_run(run.result.out), "");
  // The helper is the one process left; survivors() ends it.
  const std::vector<std::string> left = machine.survivors();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_NE(left.front().find("hold_as_root"), std::string::npos) << left.front();
}

// Without /dev, with descriptors 0 and 1 closed: the placeholder that takes
// them must refuse writes, so that the report is not written into some
// other file or pipe and the run fails as for a closed standard output.
TEST(FaultDrill, ClosedStandardOutputWithoutDev) {
  DrillMachine machine;
  machine.launch(
      {.staging = "mount -t tmpfs -o mode=0755 none /dev || fail /dev", .redirections = "<&- >&-"});
  RunOptions options;
  options.kill_after = seconds(90);
  const DrillMachine::Outcome run = machine.run(options);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result.exit_status, 1) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.err, "ozrin: cannot write to standard output: Bad file descriptor\n");
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

// Address-space limits from 4 MiB up, in steps of 16 KiB, to the first
// that lets a run complete: whichever allocation fails, once ozrin has
// started (below the band the loader itself fails) the run ends by its own
// error path, "Error: out of memory" and status 1, never by a signal. The
// band where the runtime's reserve for exceptions is already missing is
// about 64 KiB wide.
TEST(FaultDrill, OutOfMemoryAnywhereEndsWithAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime has no room to start under such limits";
#endif
  DrillMachine machine;
  bool completed = false;
  for (int kib = 4096; kib <= 16384 && !completed; kib += 16) {
    machine.launch({.prefix = "/usr/bin/prlimit --as=" + std::to_string(kib * 1024)});
    RunOptions options;
    options.kill_after = seconds(90);
    const DrillMachine::Outcome run = machine.run(options);
    if (run.skipped) GTEST_SKIP() << run.why;
    if (run.result.out.empty()) continue;  // not started: no room for the loader
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    if (run.result.exit_status == 0) {
      completed = true;
      continue;
    }
    EXPECT_EQ(run.result.signal, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.exit_status, 1) << run.result.out << run.result.err;
    EXPECT_TRUE(run.result.out.ends_with("Error: out of memory\n")) << run.result.out;
  }
  EXPECT_TRUE(completed) << "no run completed under 16 MiB";
  EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
}

// Standard output on a terminal whose output is stopped (Ctrl-S): the
// banner's write blocks there.
namespace {

struct TerminalRun {
  int status = -1;     // exit status; -1 when a signal ended it
  std::string screen;  // what reached the terminal once output resumed
  std::string err;
};

// Runs ozrin (in an empty directory) with its standard output on a new
// terminal whose output is stopped; `act(pid)` is called once ozrin blocks
// in its first write (with the terminal still stopped), then output resumes.
// With `nonblocking`, the descriptor is so, and its writes fail instead.
TerminalRun run_on_stopped_terminal(bool nonblocking, const std::function<void(pid_t)>& act) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const std::string name = ::ptsname(master);
  const int terminal = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int err_pipe[2];
  if (terminal < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  ::tcflow(terminal, TCOOFF);
  const TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);  // safety net, kept across exec
    ::dup2(terminal, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (nonblocking) ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::execl(OZRIN_BINARY, OZRIN_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // Blocked in write(): the first field of /proc/<pid>/syscall is its number.
  // (A non-blocking write does not wait.)
  const std::string syscall_file = "/proc/" + std::to_string(child) + "/syscall";
  for (int i = 0; i < 1200 && !nonblocking; ++i) {
    std::ifstream in(syscall_file);
    long number = -1;
    if (in >> number && number == SYS_write) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  act(child);
  // A blocked ozrin ends only once output resumes; a non-blocking one must
  // have met the stopped terminal first.
  if (!nonblocking) ::tcflow(terminal, TCOON);
  char buffer[4096];
  for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
    run.err.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (nonblocking) ::tcflow(terminal, TCOON);
  ::close(terminal);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  ::close(err_pipe[0]);
  return run;
}

}  // namespace

// Ctrl-C while the banner waits at a stopped terminal cancels the run as
// anywhere else; the banner and the notice appear once output resumes.
TEST(FaultDrill, InterruptAtAStoppedTerminal) {
  const TerminalRun run = run_on_stopped_terminal(false, [](pid_t pid) { ::kill(pid, SIGINT); });
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.screen, kBanner + "\r\n\r\nOperation cancelled\r\n");
}

// A write that fails at a terminal gives its own reason, not a generic
// input/output error: here a non-blocking descriptor at a stopped terminal.
TEST(FaultDrill, FailedWriteToATerminalKeepsItsReason) {
  const TerminalRun run = run_on_stopped_terminal(true, [](pid_t) {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ozrin: cannot write to standard output: Resource temporarily unavailable\n");
}
