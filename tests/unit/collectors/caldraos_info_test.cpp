// The release, kernel and architecture collector on fixture trees and fake
// programs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "support/fake_system.hpp"
#include "support/log_capture.hpp"
#include "sysinfo_collector/collectors.hpp"

namespace sc = sysinfo_collector;
using Messages = std::vector<std::string>;

namespace {

constexpr const char* kLogger = "collector.caldraos_info";
constexpr const char* kCaldraos = "/etc/caldraos-release";
constexpr const char* kOlvane = "/etc/olvane-release";

// A uname that answers -r and -m like a real one would.
void add_uname(const FakePrograms& bin, const std::string& release, const std::string& machine) {
  bin.add_script("uname", "case \"$1\" in\n-r) printf '%s\\n' " + shell_quote(release) +
                              ";;\n-m) printf '%s\\n' " + shell_quote(machine) +
                              ";;\n*) exit 1;;\nesac");
}

std::string text(const sc::CollectorData& data, std::string_view key) {
  const sc::DataValue* value = data.find(key);
  return value == nullptr ? "<absent>" : sc::to_text(*value);
}

// The messages up to the kernel step: those of the release-file chain.
Messages release_messages(const LogCapture& logs) {
  Messages out;
  for (const std::string& m : logs.messages(kLogger)) {
    if (m.find("Kernel release") != std::string::npos ||
        m.find("Failed to get kernel release") != std::string::npos) {
      break;
    }
    out.push_back(m);
  }
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A kernel step that fails with `warning` on an aarch64 machine whose only
// program is a uname running `uname_body` (none at all when it is empty).
void expect_kernel_release_failure(const char* uname_body, const char* warning) {
  auto system = std::make_shared<FixtureSystem>("aarch64");
  FakePrograms bin(FakePrograms::Path::only);
  if (*uname_body != '\0') bin.add_script("uname", uname_body);
  LogCapture logs;

  const auto data = sc::CaldraOSInfoCollector(system).collect();

  // The architecture is still stored; the kernel keys are not.
  EXPECT_EQ(data, (sc::CollectorData{{"arch", std::string("aarch64")}}));
  EXPECT_TRUE(logs.has(kLogger, warning)) << ::testing::PrintToString(logs.messages(kLogger));
  EXPECT_TRUE(logs.has(kLogger, "INFO Collected CaldraOS system information: 1 categories"));
}

}  // namespace

TEST(CaldraOSInfo, CollectsEveryKeyInOrder) {
  auto system = std::make_shared<FixtureSystem>("x86_64");
  system->put(kCaldraos, "CaldraOS Server 9.2 (Final)\n");
  FakePrograms bin;
  add_uname(bin, "6.6.30-1", "unused");
  LogCapture logs;

  sc::CaldraOSInfoCollector collector(system);
  const sc::CollectorData data = collector.collect();

  EXPECT_EQ(data, (sc::CollectorData{{"release", std::string("CaldraOS Server 9.2 (Final)")},
                                     {"kernel_version", std::string("6.6.30-1")},
                                     {"arch", std::string("x86_64")},
                                     {"kernel_arch", std::string("6.6.30-1.x86_64")}}));
  EXPECT_EQ(logs.messages(kLogger),
            (Messages{"INFO Read release info from /etc/caldraos-release: CaldraOS Server 9.2 (Final)",
                      "INFO Kernel release: 6.6.30-1", "INFO System architecture: x86_64",
                      "INFO Generated kernel.arch: 6.6.30-1.x86_64",
                      "INFO Collected CaldraOS system information: 4 categories"}));
  EXPECT_TRUE(collector.is_available());
  EXPECT_TRUE(collector.validate_data(data));
}

TEST(CaldraOSInfo, KernelThatNamesItsArchitectureStaysUnchanged) {
  struct Case {
    const char* kernel;
    const char* machine;
    const char* kernel_arch;
    bool already;
  };
  const Case cases[] = {
      {"6.1.0-9-amd64", "x86_64", "6.1.0-9-amd64", true},
      {"6.6.30-1.AARCH64", "aarch64", "6.6.30-1.AARCH64", true},
      {"5.4.0-i386", "i686", "5.4.0-i386.i686", false},
      {"6.6.30_x86_64", "x86_64", "6.6.30_x86_64.x86_64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    auto system = std::make_shared<FixtureSystem>(c.machine);
    FakePrograms bin;
    add_uname(bin, c.kernel, "unused");
    LogCapture logs;
    const auto data = sc::CaldraOSInfoCollector(system).collect();
    EXPECT_EQ(text(data, "kernel_version"), c.kernel);
    EXPECT_EQ(text(data, "kernel_arch"), c.kernel_arch);
    const std::string message = c.already
                                    ? std::string("INFO Kernel version already contains arch info: ") + c.kernel
                                    : std::string("INFO Generated kernel.arch: ") + c.kernel_arch;
    EXPECT_TRUE(logs.has(kLogger, message)) << message;
  }
}

TEST(CaldraOSInfo, ReleaseFileChain) {
  enum class Put { absent, directory, dangling_link, fifo, endless };
  struct Case {
    const char* name;
    std::variant<Put, std::string> caldraos;
    std::variant<Put, std::string> olvane;
    std::optional<std::string> release;
    Messages messages;  // "?" at the end: only the prefix is compared
  };
  const std::vector<Case> cases = {
      {"neither exists", Put::absent, Put::absent, std::nullopt,
       {"DEBUG Release file not found: /etc/caldraos-release",
        "DEBUG Release file not found: /etc/olvane-release",
        "WARNING No CaldraOS/Olvane release file found"}},
      {"empty first file ends the search", std::string(""), std::string("Olvane 8"), std::nullopt,
       {"INFO Read release info from /etc/caldraos-release: "}},
      {"white space only ends the search", std::string(" \t\n\u3000\r\n"), std::string("Olvane 8"),
       std::nullopt, {"INFO Read release info from /etc/caldraos-release: "}},
      {"trailing line break dropped", std::string("CaldraOS 9\n"), Put::absent,
       std::string("CaldraOS 9"), {"INFO Read release info from /etc/caldraos-release: CaldraOS 9"}},
      {"two lines joined by LF, any line end", std::string("CaldraOS 9\r\nCodename X\r"),
       Put::absent, std::string("CaldraOS 9\nCodename X"),
       {"INFO Read release info from /etc/caldraos-release: CaldraOS 9\nCodename X"}},
      {"Unicode white space at the ends", std::string("\u00a0\u2003CaldraOS 9\u3000\u2029"),
       Put::absent, std::string("CaldraOS 9"),
       {"INFO Read release info from /etc/caldraos-release: CaldraOS 9"}},
      {"invalid UTF-8 goes on to the next", std::string("CaldraOS \xff"), std::string("Olvane 8\n"),
       std::string("Olvane 8"),
       {"WARNING Failed to read /etc/caldraos-release: ?",
        "INFO Read release info from /etc/olvane-release: Olvane 8"}},
      {"directory goes on to the next", Put::directory, std::string("Olvane 8"),
       std::string("Olvane 8"),
       {"WARNING Failed to read /etc/caldraos-release: ?",
        "INFO Read release info from /etc/olvane-release: Olvane 8"}},
      {"both unreadable", Put::directory, std::string("\xc0\x80"), std::nullopt,
       {"WARNING Failed to read /etc/caldraos-release: ?",
        "WARNING Failed to read /etc/olvane-release: ?",
        "WARNING No CaldraOS/Olvane release file found"}},
      {"only the second exists", Put::absent, std::string("Olvane Linux 8.9"),
       std::string("Olvane Linux 8.9"),
       {"DEBUG Release file not found: /etc/caldraos-release",
        "INFO Read release info from /etc/olvane-release: Olvane Linux 8.9"}},
      // Neither blocks nor grows: both are refused at once.
      {"a FIFO without a writer, then a link to /dev/zero", Put::fifo, Put::endless, std::nullopt,
       {"WARNING Failed to read /etc/caldraos-release: not a regular file: ?",
        "WARNING Failed to read /etc/olvane-release: not a regular file: ?",
        "WARNING No CaldraOS/Olvane release file found"}},
      {"dangling link counts as absent", Put::dangling_link, std::string("Olvane 8"),
       std::string("Olvane 8"),
       {"DEBUG Release file not found: /etc/caldraos-release",
        "INFO Read release info from /etc/olvane-release: Olvane 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<FixtureSystem>("x86_64");
    for (const auto& [path, what] : {std::pair{kCaldraos, c.caldraos}, std::pair{kOlvane, c.olvane}}) {
      if (const auto* content = std::get_if<std::string>(&what)) {
        system->put(path, *content);
      } else if (std::get<Put>(what) == Put::directory) {
        system->put_directory(path);
      } else if (std::get<Put>(what) == Put::dangling_link) {
        std::filesystem::create_directories(system->file(path).parent_path());
        std::filesystem::create_symlink(system->root() / "nowhere", system->file(path));
      } else if (std::get<Put>(what) == Put::fifo) {
        std::filesystem::create_directories(system->file(path).parent_path());
        ASSERT_EQ(::mkfifo(system->file(path).c_str(), 0600), 0);
      } else if (std::get<Put>(what) == Put::endless) {
        std::filesystem::create_directories(system->file(path).parent_path());
        std::filesystem::create_symlink("/dev/zero", system->file(path));
      }
    }
    FakePrograms bin;
    add_uname(bin, "6.6.30-1", "x86_64");
    LogCapture logs;

    const auto data = sc::CaldraOSInfoCollector(system).collect();

    EXPECT_EQ(text(data, "release"), c.release.value_or("<absent>"));
    const Messages got = release_messages(logs);
    ASSERT_EQ(got.size(), c.messages.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.messages[i];
      if (want.back() == '?') {
        EXPECT_TRUE(starts_with(got[i], want.substr(0, want.size() - 1)) &&
                    got[i].size() > want.size())
            << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
  }
}

TEST(CaldraOSInfo, KernelReleaseFailures) {
  struct Case {
    const char* name;
    const char* uname_body;
    const char* warning;
  };
  const Case cases[] = {
      {"exits non-zero", "echo 'uname: bad option' >&2; exit 1",
       "WARNING Failed to get kernel release: uname: bad option"},
      {"prints nothing", "exit 0", "WARNING Failed to get kernel release: "},
      {"prints white space only", "printf '  \\n'", "WARNING Failed to get kernel release: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_kernel_release_failure(c.uname_body, c.warning);
  }
}

// Apart from the table above: under qemu-user a missing program cannot be
// told from one that exits with 127, so the emulated run leaves this one out.
TEST(CaldraOSInfo, KernelReleaseWithoutUname) {
  expect_kernel_release_failure("",
                                "WARNING Failed to get kernel release: Command not found: uname");
}

TEST(CaldraOSInfo, HangingUnameTimesOutAfterFiveSeconds) {
  auto system = std::make_shared<FixtureSystem>("x86_64");
  FakePrograms bin;
  bin.add_hanging("uname");
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();

  const auto data = sc::CaldraOSInfoCollector(system).collect();

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(data, (sc::CollectorData{{"arch", std::string("x86_64")}}));
  EXPECT_TRUE(logs.has(kLogger, "WARNING Failed to get kernel release: Command timeout after 5 seconds"));
}

TEST(CaldraOSInfo, EmptyMachineFieldFallsBackToUnameM) {
  auto system = std::make_shared<FixtureSystem>("");
  FakePrograms bin;
  add_uname(bin, "6.1.0-9-arm64", "aarch64");
  LogCapture logs;

  const auto data = sc::CaldraOSInfoCollector(system).collect();

  EXPECT_EQ(text(data, "arch"), "aarch64");
  EXPECT_EQ(text(data, "kernel_arch"), "6.1.0-9-arm64");
  // The fall-back logs nothing of its own.
  for (const std::string& m : logs.messages(kLogger)) {
    EXPECT_EQ(m.find("architecture"), std::string::npos) << m;
  }
}

TEST(CaldraOSInfo, ArchitectureFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> machine;  // empty: the uname call fails
    const char* uname_m_body;
    const char* error;  // expected error message prefix, or empty
  };
  const Case cases[] = {
      {"empty field, uname -m fails", "", "exit 3", ""},
      {"empty field, uname -m prints nothing", "", "exit 0", ""},
      {"uname call fails", std::nullopt, "printf x86_64",
       "ERROR Failed to get architecture information: uname failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<FixtureSystem>(c.machine);
    FakePrograms bin;
    bin.add_script("uname", std::string("[ \"$1\" = -r ] && { printf 6.6.30-1; exit 0; }\n") +
                                c.uname_m_body);
    LogCapture logs;

    const auto data = sc::CaldraOSInfoCollector(system).collect();

    EXPECT_EQ(data, (sc::CollectorData{{"kernel_version", std::string("6.6.30-1")}}));
    const Messages messages = logs.messages(kLogger);
    if (*c.error != '\0') {
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                              [&](const std::string& m) { return starts_with(m, c.error); }))
          << ::testing::PrintToString(messages);
    } else {
      for (const std::string& m : messages) EXPECT_FALSE(starts_with(m, "ERROR")) << m;
    }
  }
}

TEST(CaldraOSInfo, MatcherFailureAppendsTheArchitecture) {
  auto system = std::make_shared<FixtureSystem>("x86\xff");
  FakePrograms bin;
  add_uname(bin, "6.6.30-1.x86_64", "x86_64");
  LogCapture logs;

  const auto data = sc::CaldraOSInfoCollector(system).collect();

  EXPECT_EQ(text(data, "kernel_arch"), "6.6.30-1.x86_64.x86\xff");
  const Messages messages = logs.messages(kLogger);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return starts_with(m, "WARNING Error checking kernel arch pattern: ");
  })) << ::testing::PrintToString(messages);
}

TEST(CaldraOSInfo, NothingFoundGivesTheEmptyMap) {
  auto system = std::make_shared<FixtureSystem>("");
  FakePrograms bin(FakePrograms::Path::only);
  LogCapture logs;

  const auto data = sc::CaldraOSInfoCollector(system).collect();

  EXPECT_TRUE(data.empty());
  EXPECT_EQ(logs.messages(kLogger).back(),
            "INFO Collected CaldraOS system information: 0 categories");
}

TEST(CaldraOSInfo, ValidateData) {
  sc::CaldraOSInfoCollector collector(std::make_shared<FixtureSystem>());
  EXPECT_FALSE(collector.validate_data({}));
  EXPECT_TRUE(collector.validate_data({{"kernel_version", std::string("6.6")}}));
  EXPECT_TRUE(collector.validate_data({{"release", std::string("R")}}));
  EXPECT_TRUE(collector.validate_data({{"arch", std::string("x86_64")}}));
  EXPECT_FALSE(collector.validate_data({{"kernel_arch", std::string("6.6.x86_64")},
                                        {"error", std::string("e")}}));
}
