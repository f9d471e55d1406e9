// The built program end to end on a staged machine: in a private mount
// namespace, fixture files are bind-mounted over the kernel files, an overlay
// on /etc carries the release files, and fake programs come first on PATH.
// Nothing outside the namespace changes.

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <regex>

#include "support/fake_system.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Staging {
  const char* name;
  const char* lscpu_fixture;
  const char* uname_r;
  int detect_virt_status;
  std::string meminfo;
  std::string cpuinfo;
  std::string clocksource;
  std::string sys_vendor;        // under a private /sys/class; empty: no DMI files
  std::string caldraos_release;  // empty: hidden
  std::string olvane_release;    // empty: hidden
};

std::string machine() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

// The shell steps that stage the machine inside the namespace and run ozrin.
std::string stage(const Staging& s, const TempDir& dir) {
  const std::string root = dir.path().string();
  // Fake programs: shell built-ins only.
  (void)dir.script("bin/lscpu", "printf '%s' " + shell_quote(fixture_text(s.lscpu_fixture)));
  (void)dir.script("bin/uname",
                   std::string("[ \"$1\" = -r ] && { echo ") + s.uname_r + "; exit 0; }\nexit 1");
  (void)dir.script("bin/systemd-detect-virt", "exit " + std::to_string(s.detect_virt_status));
  (void)dir.write("files/meminfo", s.meminfo);
  (void)dir.write("files/cpuinfo", s.cpuinfo);
  (void)dir.write("files/clocksource", s.clocksource);
  std::filesystem::create_directories(dir.path() / "sysclass");
  if (!s.sys_vendor.empty()) (void)dir.write("sysclass/dmi/id/sys_vendor", s.sys_vendor);
  std::filesystem::create_directories(dir.path() / "etc-upper");
  std::filesystem::create_directories(dir.path() / "etc-work");
  (void)dir.write("run/ozrin.conf", kAllModules);

  const auto q = [](const std::string& text) { return shell_quote(text); };
  const std::string clocksource =
      "/sys/devices/system/clocksource/clocksource0/available_clocksource";
  std::string script =
      "fail() { echo \"cannot stage the machine: $1\" >&2; exit " + std::to_string(kSetupFailed) +
      "; }\n"
      "mount --make-rprivate / || fail 'private propagation'\n"
      "mount --bind " + q(root + "/files/meminfo") + " /proc/meminfo || fail meminfo\n"
      "mount --bind " + q(root + "/files/cpuinfo") + " /proc/cpuinfo || fail cpuinfo\n"
      "if [ -e " + clocksource + " ]; then mount --bind " + q(root + "/files/clocksource") + " " +
      clocksource + " || fail clocksource; fi\n"
      "mount --bind " + q(root + "/sysclass") + " /sys/class || fail /sys/class\n";
  // Release files: written into the overlay's upper layer, or hidden by a whiteout.
  for (const auto& [name, content] : {std::pair{"caldraos-release", s.caldraos_release},
                                      std::pair{"olvane-release", s.olvane_release}}) {
    const std::string upper = root + "/etc-upper/" + name;
    if (content.empty()) {
      script += "mknod " + q(upper) + " c 0 0 || fail whiteout\n";
    } else {
      (void)dir.write(std::string("etc-upper/") + name, content);
    }
  }
  script += "mount -t overlay overlay -o " +
            q("lowerdir=/etc,upperdir=" + root + "/etc-upper,workdir=" + root + "/etc-work") +
            " /etc || fail 'overlay on /etc'\n"
            "cd " + q(root + "/run") + " || fail cwd\n"
            "PATH=" + q(root + "/bin") + ":/usr/sbin:/usr/bin:/sbin:/bin exec " +
            q(OZRIN_BINARY) + "\n";
  return script;
}

}  // namespace

TEST(OzrinNamespace, ReportsTheStagedMachine) {
  if (!std::filesystem::exists(kUnshare)) GTEST_SKIP() << kUnshare << " is not installed";
  const std::string arch = machine();
  struct Case {
    Staging staging;
    std::vector<std::string> report;  // lines 1 to 8; line 9 is the time
  };
  const std::vector<Case> cases = {
      {{"physical x86 machine", "lscpu/x86-physical.txt", "6.6.30-1", 1,
        fixture_text("proc/meminfo"), fixture_text("proc/cpuinfo-physical"), "tsc hpet acpi_pm\n",
        "", "CaldraOS Server 9.2 (Test)\n", ""},
       {"ozrin 1.0.0", "", "=== System Information ===", "Release: CaldraOS Server 9.2 (Test)",
        "Kernel: 6.6.30-1." + arch, "CPU: VendorA Example 8-Core Processor (16 cores)",
        "Memory: 15.55 GB", "KVM: Physical Machine"}},
      {{"aarch64 guest found by its DMI vendor", "lscpu/aarch64.txt",
        arch == "x86_64" ? "6.1.0-9-amd64" : "6.1.0-9-generic", 0,
        "MemTotal:        8388608 kB\n", "processor\t: 0\n", "kvm-clock\n", "Caldra Cloud\n", "",
        "Olvane Linux 8.9\n"},
       {"ozrin 1.0.0", "", "=== System Information ===", "Release: Olvane Linux 8.9",
        arch == "x86_64" ? "Kernel: 6.1.0-9-amd64" : "Kernel: 6.1.0-9-generic." + arch,
        "CPU: VendorC Example-N1 (2 cores)", "Memory: 8.0 GB", "KVM: Virtual Machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staging.name);
    TempDir dir;
    RunOptions options;
    options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", stage(c.staging, dir)};
    options.cwd = dir.path();
    options.env["HOME"] = (dir.path() / "run").string();
    options.kill_after = std::chrono::seconds(60);

    const RunResult result = run_binary(kUnshare, options);

    if (result.exit_status == kSetupFailed || (result.out.empty() && result.err.rfind("unshare:", 0) == 0)) {
      GTEST_SKIP() << "no private mount namespace with bind mounts and an overlay here: "
                   << result.err;
    }
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 9U) << result.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), c.report);
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(Time: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << lines[8];
  }
}
