// The built program end to end on staged machines (see DrillMachine: in a
// private mount namespace, fixture files stand in for /proc, /sys and the
// release files, and fake programs make up PATH): the whole report of a
// physical x86 server and of an aarch64 guest. Nothing outside the
// namespace changes.

#include <gtest/gtest.h>

#include <regex>

#include "support/drill_machine.hpp"
#include "support/fake_system.hpp"
#include "sysinfo_collector/version.hpp"

namespace {

struct Staging {
  const char* name;
  const char* lscpu_fixture;
  const char* uname_r;
  int detect_virt_status;
  std::string meminfo;
  std::string cpuinfo;
  std::string clocksource;
  std::string sys_vendor;        // empty: no DMI files
  std::string caldraos_release;  // empty: absent
  std::string olvane_release;    // empty: absent
};

void stage(const Staging& s, const DrillMachine& machine) {
  machine.program("lscpu", "printf '%s' " + shell_quote(fixture_text(s.lscpu_fixture)));
  machine.program("uname",
                  std::string("[ \"$1\" = -r ] && { echo ") + s.uname_r + "; exit 0; }\nexit 1");
  machine.program("systemd-detect-virt", "exit " + std::to_string(s.detect_virt_status));
  machine.proc_file("meminfo", s.meminfo);
  machine.proc_file("cpuinfo", s.cpuinfo);
  machine.sys_file("devices/system/clocksource/clocksource0/available_clocksource",
                   s.clocksource);
  if (!s.sys_vendor.empty()) machine.sys_file("class/dmi/id/sys_vendor", s.sys_vendor);
  for (const auto& [name, content] : {std::pair{"caldraos-release", s.caldraos_release},
                                      std::pair{"olvane-release", s.olvane_release}}) {
    if (content.empty()) {
      machine.release_absent(name);
    } else {
      machine.release_file(name, content);
    }
  }
}

}  // namespace

TEST(OzrinNamespace, ReportsTheStagedMachine) {
  const std::string arch = DrillMachine::machine();
  const std::string banner = std::string("ozrin ") + sysinfo_collector::VERSION;
  struct Case {
    Staging staging;
    std::vector<std::string> report;  // lines 1 to 8; line 9 is the time
  };
  const std::vector<Case> cases = {
      {{"physical x86 machine", "lscpu/x86-physical.txt", "6.6.30-1", 1,
        fixture_text("proc/meminfo"), fixture_text("proc/cpuinfo-physical"), "tsc hpet acpi_pm\n",
        "", "CaldraOS Server 9.2 (Test)\n", ""},
       {banner, "", "=== System Information ===", "Release: CaldraOS Server 9.2 (Test)",
        "Kernel: 6.6.30-1." + arch, "CPU: VendorA Example 8-Core Processor (16 cores)",
        "Memory: 15.55 GB", "KVM: Physical Machine"}},
      {{"aarch64 guest found by its DMI vendor", "lscpu/aarch64.txt",
        arch == "x86_64" ? "6.1.0-9-amd64" : "6.1.0-9-generic", 0,
        "MemTotal:        8388608 kB\n", "processor\t: 0\n", "kvm-clock\n", "Caldra Cloud\n", "",
        "Olvane Linux 8.9\n"},
       {banner, "", "=== System Information ===", "Release: Olvane Linux 8.9",
        arch == "x86_64" ? "Kernel: 6.1.0-9-amd64" : "Kernel: 6.1.0-9-generic." + arch,
        "CPU: VendorC Example-N1 (2 cores)", "Memory: 8.0 GB", "KVM: Virtual Machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staging.name);
    DrillMachine machine;
    stage(c.staging, machine);
    RunOptions options;
    options.kill_after = std::chrono::seconds(60);

    const DrillMachine::Outcome run = machine.run(options);

    if (run.skipped) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    const std::vector<std::string> lines = lines_of(run.result.out);
    ASSERT_GE(lines.size(), 9U) << run.result.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), c.report);
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(Time: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << lines[8];
    EXPECT_EQ(machine.survivors(), std::vector<std::string>{});
  }
}
