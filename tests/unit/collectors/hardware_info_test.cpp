// The hardware collector on fixture trees and a fake lscpu.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_system.hpp"
#include "support/log_capture.hpp"
#include "sysinfo_collector/collectors.hpp"

namespace sc = sysinfo_collector;
using Messages = std::vector<std::string>;

namespace {

constexpr const char* kLogger = "collector.hardware_info";

bool has_prefix(const LogCapture& logs, std::string_view prefix) {
  const Messages messages = logs.messages(kLogger);
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.compare(0, prefix.size(), prefix) == 0 && m.size() > prefix.size();
  });
}

}  // namespace

TEST(HardwareInfo, CollectsCpuAndMemory) {
  auto system = std::make_shared<FixtureSystem>();
  system->put_fixture("/proc/meminfo", "proc/meminfo");
  FakePrograms bin;
  bin.add("lscpu", fixture_text("lscpu/traps.txt"));
  LogCapture logs;

  const auto data = sc::HardwareInfoCollector(system).collect();

  EXPECT_EQ(data, (sc::CollectorData{
                      {"cpu", std::string("VendorA Example 8-Core Processor (8 cores)")},
                      {"cpu_qr", std::string("VendorA (8 C)")},
                      {"memory", std::string("15.55 GB")}}));
  EXPECT_EQ(logs.messages(kLogger),
            (Messages{"INFO CPU info - QR: VendorA (8 C), Full: VendorA Example 8-Core Processor "
                      "(8 cores)",
                      "INFO Collected hardware information: 3 categories"}));
}

TEST(HardwareInfo, FailingLscpuStillCollectsMemory) {
  struct Case {
    const char* name;
    const char* lscpu_body;  // empty: no lscpu at all
  };
  const Case cases[] = {
      {"missing", ""},
      {"exits non-zero", "echo 'lscpu: failed' >&2; exit 1"},
      {"killed by a signal", "kill -9 $$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<FixtureSystem>();
    system->put("/proc/meminfo", "MemTotal:        8388608 kB\n");
    FakePrograms bin(FakePrograms::Path::only);
    if (*c.lscpu_body != '\0') bin.add_script("lscpu", c.lscpu_body);
    LogCapture logs;

    const auto data = sc::HardwareInfoCollector(system).collect();

    EXPECT_EQ(data, (sc::CollectorData{{"memory", std::string("8.0 GB")}}));
    EXPECT_EQ(logs.messages(kLogger),
              (Messages{"WARNING Failed to execute lscpu command",
                        "INFO Collected hardware information: 1 categories"}));
  }
}

TEST(HardwareInfo, LscpuWithoutVendorOrCountGivesNoCpuSilently) {
  const char* outputs[] = {"", "CPU(s): 8\n", "Vendor ID: VendorA\nModel name: M\n",
                           "Architektur: x86_64\nCPU(s) insgesamt: 8\nAnbieterkennung: VendorA\n"};
  for (const char* output : outputs) {
    SCOPED_TRACE(output);
    auto system = std::make_shared<FixtureSystem>();
    system->put("/proc/meminfo", "MemTotal: 65536 kB\n");
    FakePrograms bin;
    bin.add("lscpu", output);
    LogCapture logs;

    const auto data = sc::HardwareInfoCollector(system).collect();

    EXPECT_EQ(data, (sc::CollectorData{{"memory", std::string("0.06 GB")}}));
    EXPECT_EQ(logs.messages(kLogger),
              (Messages{"INFO Collected hardware information: 1 categories"}));
  }
}

TEST(HardwareInfo, MemoryFailures) {
  enum class Meminfo { absent, directory, text };
  struct Case {
    const char* name;
    Meminfo kind;
    const char* content;
    bool warns;
  };
  const Case cases[] = {
      {"no meminfo", Meminfo::absent, "", false},
      {"no MemTotal line", Meminfo::text, "MemFree: 1 kB\nSwapTotal: 0 kB\n", false},
      {"no number after the label", Meminfo::text, "MemTotal:\nMemFree: 1 kB\n", true},
      {"not a number", Meminfo::text, "MemTotal: many kB\n", true},
      {"invalid UTF-8", Meminfo::text, "\xfe\xff\nMemTotal: 1 kB\n", true},
      {"a directory", Meminfo::directory, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<FixtureSystem>();
    if (c.kind == Meminfo::text) system->put("/proc/meminfo", c.content);
    if (c.kind == Meminfo::directory) system->put_directory("/proc/meminfo");
    FakePrograms bin;
    bin.add("lscpu", "CPU(s): 2\nVendor ID: V\n");
    LogCapture logs;

    const auto data = sc::HardwareInfoCollector(system).collect();

    EXPECT_EQ(data, (sc::CollectorData{{"cpu", std::string("V (2 C)")},
                                       {"cpu_qr", std::string("V (2 C)")}}));
    EXPECT_EQ(has_prefix(logs, "WARNING Failed to get memory information: "), c.warns)
        << ::testing::PrintToString(logs.messages(kLogger));
    EXPECT_EQ(logs.messages(kLogger).size(), c.warns ? 3U : 2U);
  }
}

TEST(HardwareInfo, NothingFoundGivesTheEmptyMap) {
  auto system = std::make_shared<FixtureSystem>();
  FakePrograms bin(FakePrograms::Path::only);
  LogCapture logs;

  EXPECT_TRUE(sc::HardwareInfoCollector(system).collect().empty());
  EXPECT_EQ(logs.messages(kLogger).back(), "INFO Collected hardware information: 0 categories");
}
