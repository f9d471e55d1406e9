// lscpu parsing, the memory text, MemTotal reading and the virtual-machine
// helpers.

#include <gtest/gtest.h>

#include "support/fake_system.hpp"
#include "sysinfo_collector/detail/parsers.hpp"

namespace detail = sysinfo_collector::detail;
using detail::CpuInfo;

TEST(ParseLscpu, WorkedExampleWithItsTrapLines) {
  const auto info = detail::parse_lscpu(fixture_text("lscpu/traps.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->qr_info, "VendorA (8 C)");
  EXPECT_EQ(info->full_info, "VendorA Example 8-Core Processor (8 cores)");
}

TEST(ParseLscpu, LabelRules) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<CpuInfo> expected;
  };
  const std::vector<Case> cases = {
      {"bios vendor before vendor id wins", "BIOS Vendor ID: VendorB\nVendor ID: VendorA\nCPU(s): 2",
       CpuInfo{"VendorB (2 C)", "VendorB (2 C)"}},
      {"numa line before the count line gives the count",
       "NUMA node0 CPU(s): 0-7\nCPU(s): 8\nVendor ID: V", CpuInfo{"V (0-7 C)", "V (0-7 C)"}},
      {"on-line list is no count line", "On-line CPU(s) list: 0-7\nVendor ID: V\nCPU(s): 8",
       CpuInfo{"V (8 C)", "V (8 C)"}},
      {"empty value leaves the field open",
       "CPU(s):\nVendor ID:   \nModel name:\nCPU(s): 4\nVendor ID: V\nModel name: M",
       CpuInfo{"V M (4 cores)", "V (4 C)"}},
      {"inner colons kept", "CPU(s): 2\nVendor ID: V\nModel name: Example: CPU @ 2:30",
       CpuInfo{"V Example: CPU @ 2:30 (2 cores)", "V (2 C)"}},
      {"value after the line's first colon",
       "Note: see CPU(s): 16\nVendor ID: V", CpuInfo{"V (see CPU(s): 16 C)", "V (see CPU(s): 16 C)"}},
      {"count test takes a line before the vendor test",
       "Vendor ID CPU(s): 4\nVendor ID: V", CpuInfo{"V (4 C)", "V (4 C)"}},
      {"vendor test takes a line before the model test",
       "CPU(s): 1\nModel name Vendor ID: V\nModel name: M", CpuInfo{"V M (1 cores)", "V (1 C)"}},
      {"lines and values trimmed of Unicode white space",
       "\u3000CPU(s):\u00a0 8\u2003\n\tVendor ID: VendorA \nModel name:\u2028Chip\u205f",
       CpuInfo{"VendorA Chip (8 cores)", "VendorA (8 C)"}},
      {"later label lines ignored once set",
       "CPU(s): 2\nVendor ID: A\nVendor ID: B\nModel name: M\nBIOS Model name: N",
       CpuInfo{"A M (2 cores)", "A (2 C)"}},
      {"no model name", "CPU(s): 8\nVendor ID: VendorA", CpuInfo{"VendorA (8 C)", "VendorA (8 C)"}},
      // aarch64 servers: the indented layout puts each BIOS line after its
      // plain one (and adds "CPU(s) scaling MHz:"); older flat output gives
      // the implementer as a number and no model name at all.
      {"aarch64 server, indented layout", fixture_text("lscpu/aarch64-server-2.38.txt"),
       CpuInfo{"VendorC Example-N1 (80 cores)", "VendorC (80 C)"}},
      {"aarch64 server, flat layout, hexadecimal vendor",
       fixture_text("lscpu/aarch64-flat-hex-vendor.txt"), CpuInfo{"0x48 (96 C)", "0x48 (96 C)"}},
      {"labels are case-sensitive", "cpu(s): 8\nVendor id: V\nCPUs: 2", std::nullopt},
      {"colon must follow the label", "CPU(s) : 8\nVendor ID: V", std::nullopt},
      {"no vendor", "CPU(s): 8\nModel name: M", std::nullopt},
      {"no count", "Vendor ID: V\nModel name: M", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_lscpu(c.output), c.expected);
  }
}

TEST(ParseLscpu, TranslatedLabelsFindNothing) {
  EXPECT_EQ(detail::parse_lscpu(fixture_text("lscpu/translated.txt")), std::nullopt);
}

TEST(MemoryText, RoundsTheExactValueHalfToEven) {
  struct Case {
    std::int64_t kb;
    const char* text;
  };
  const Case cases[] = {
      {16303428, "15.55 GB"},   {16252928, "15.5 GB"},   {8388608, "8.0 GB"},
      {16908288, "16.12 GB"},   {17170432, "16.38 GB"},  {65536, "0.06 GB"},
      {5242, "0.0 GB"},         {1073741824, "1024.0 GB"},
      {16646144, "15.88 GB"},   // 15.875: tie, to even
      {16384000, "15.62 GB"},   // 15.625: tie, to even
      {0, "0.0 GB"},            {1048576, "1.0 GB"},      {1, "0.0 GB"},
      {5243, "0.01 GB"},        // 0.00500011...: just above the half
      {10485760, "10.0 GB"},    {110100480, "105.0 GB"},  {24683548, "23.54 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb);
    EXPECT_EQ(detail::format_memory_gib(c.kb), c.text);
  }
}

namespace {

// read_mem_total on /proc/meminfo of a fixture tree, through the system
// access as the collector reads it; empty also when the file is missing.
std::optional<std::int64_t> mem_total_of(const FixtureSystem& system) {
  return detail::read_mem_total([&](const detail::LineVisitor& visit) {
    (void)system.scan_lines_if_present("/proc/meminfo", visit);
  });
}

}  // namespace

TEST(ReadMemTotal, TakesTheFirstMemTotalLineOnly) {
  FixtureSystem system;
  system.put_fixture("/proc/meminfo", "proc/meminfo");
  EXPECT_EQ(mem_total_of(system), 16303428);
}

TEST(ReadMemTotal, LineShapes) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::int64_t> kb;  // empty: no MemTotal line
    bool throws;
  };
  const std::vector<Case> cases = {
      {"usual", "MemTotal:        8388608 kB\nMemFree: 1 kB\n", 8388608, false},
      {"no unit, no line end", "MemTotal: 8388608", 8388608, false},
      {"carriage returns end lines", "MemFree: 1 kB\rMemTotal: 65536 kB\r\n", 65536, false},
      {"tab separated", "MemTotal:\t5242\tkB\n", 5242, false},
      {"no MemTotal line", "MemFree: 1 kB\nSwapTotal: 2 kB\n", std::nullopt, false},
      {"empty file", "", std::nullopt, false},
      {"label not at the line start", " MemTotal: 5 kB\n", std::nullopt, false},
      {"label in other case", "memtotal: 5 kB\n", std::nullopt, false},
      {"nothing after the label", "MemTotal:\n", std::nullopt, true},
      {"blanks after the label", "MemTotal:     \n", std::nullopt, true},
      {"number glued to the label", "MemTotal:8388608 kB\n", std::nullopt, true},
      {"not a number", "MemTotal: lots kB\n", std::nullopt, true},
      {"decimal fraction", "MemTotal: 12.5 kB\n", std::nullopt, true},
      {"invalid UTF-8 before the line", "Junk: \xff\nMemTotal: 5 kB\n", std::nullopt, true},
      {"invalid UTF-8 after the line is never read", "MemTotal: 5 kB\nJunk: \xff\n", 5, false},
  };
  FixtureSystem system;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.put("/proc/meminfo", c.content);
    if (c.throws) {
      EXPECT_THROW((void)mem_total_of(system), std::runtime_error);
    } else {
      EXPECT_EQ(mem_total_of(system), c.kb);
    }
  }
}

TEST(ReadMemTotal, DirectoryFailsAndMissingFileGivesNothing) {
  FixtureSystem system;
  EXPECT_EQ(mem_total_of(system), std::nullopt);
  system.put_directory("/proc/meminfo");
  EXPECT_THROW((void)mem_total_of(system), std::runtime_error);
}

TEST(LscpuArchitecture, FirstQualifyingLine) {
  struct Case {
    const char* output;
    std::optional<std::string> arch;
  };
  const Case cases[] = {
      {"Architecture:   x86_64\nCPU(s): 2", "x86_64"},
      {"CPU(s): 2\n  Architecture:\taarch64  \n", "aarch64"},
      {"Architecture: a:b:c", "a"},
      {"Architecture:", ""},
      {"Architecture x86_64\nArchitecture: armv7l", "armv7l"},  // the first has no colon
      {"architecture: x86_64", std::nullopt},                    // case-sensitive
      {"Architektur: x86_64", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(detail::lscpu_architecture(c.output), c.arch);
  }
  EXPECT_EQ(detail::lscpu_architecture(fixture_text("lscpu/aarch64.txt")), "aarch64");
}

TEST(CpuinfoModelName, VirtualWhenEmptyOrExactlyVirtual) {
  struct Case {
    const char* line;
    std::optional<bool> virtual_cpu;
  };
  const Case cases[] = {
      {"model name\t: Example 8-Core Processor", false},
      {"model name\t: Virtual", true},
      {"model name\t:   Virtual  ", true},
      {"model name\t:", true},
      {"model name\t: \u00a0", true},
      {"model name\t: virtual", false},
      {"model name\t: Virtual CPU", false},
      {"model name\t: QEMU Virtual CPU version 2.5+", false},
      {"model\t\t: 1", std::nullopt},
      {"Model Name: Virtual", std::nullopt},
      {"model name Virtual", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::model_name_is_virtual(c.line), c.virtual_cpu);
  }
}

TEST(Verdicts, CombinationTable) {
  EXPECT_EQ(detail::combine_verdicts(true, true), 1);
  EXPECT_EQ(detail::combine_verdicts(false, false), 0);
  EXPECT_EQ(detail::combine_verdicts(false, true), 1);
  EXPECT_EQ(detail::combine_verdicts(true, false), -1);
}
