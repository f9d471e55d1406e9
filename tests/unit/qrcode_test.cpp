// The QR payload and the text drawing of the QR code generator.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sysinfo_collector/detail/qr_payload.hpp"
#include "sysinfo_collector/detail/qr_symbol.hpp"
#include "sysinfo_collector/qrcode.hpp"
#include "support/log_capture.hpp"
#include "support/qr_decode.hpp"
#include "support/qr_print.hpp"
#include "support/run_binary.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

namespace {

sc::SystemInfo worked_example_info() {
  sc::SystemInfo info;
  info.release = "Example Linux Server 9.2 (Final)";
  info.cpu = "ExampleVendor (8 C)";
  info.memory = "15.37 GB";
  info.kernel_arch = "6.6.30-5.x86_64";
  info.time = "2025/03/14 09:30:05";
  info.kvm = 1;
  return info;
}

sc::CollectionReport report_with_time(std::optional<sc::ModuleResult> time_entry) {
  sc::CollectionReport report;
  report.results.set("hardware_info",
                     {"Hardware Information", true, sc::CollectorData{{"memory", "1 GB"}}, {}});
  if (time_entry) report.results.set("time_info", *time_entry);
  return report;
}

sc::ModuleResult time_success(sc::CollectorData data) {
  return {"Time Information", true, std::move(data), std::nullopt};
}

}  // namespace

TEST(QrPayload, WorkedExampleIsPrintedAsADecodableSymbol) {
  const sc::CollectionReport report =
      report_with_time(time_success({{"full_time", "2025/03/14 09:30:05"},
                                     {"short_time", "20250314"}}));
  const sc::SystemInfo info = worked_example_info();
  sc::QrData data = sc::generate_qr_code_data(info, report);
  EXPECT_EQ(data, (sc::QrData{{"release", "Example Linux Server 9.2 (Final)"},
                              {"cpu", "ExampleVendor (8 C)"},
                              {"memory", "15.37 GB"},
                              {"kernel_arch", "6.6.30-5.x86_64"},
                              {"time", "20250314"},
                              {"kvm", std::int64_t{1}}}));

  PlainHalfBlockTerminal terminal;
  LogCapture logs;
  CoutCapture out;
  const sc::QrResult result = sc::QRCodeGenerator().create_qr_code(data, "/nonexistent");

  EXPECT_EQ(result.first, std::nullopt);
  EXPECT_EQ(result.second, 99u);
  EXPECT_TRUE(logs.messages("qrcode").empty());
  // The map is changed in place: release cleaned, spec added at the end.
  EXPECT_EQ(data, (sc::QrData{{"release", "Example Linux 9.2"},
                              {"cpu", "ExampleVendor (8 C)"},
                              {"memory", "15.37 GB"},
                              {"kernel_arch", "6.6.30-5.x86_64"},
                              {"time", "20250314"},
                              {"kvm", std::int64_t{1}},
                              {"spec", "ExampleVendor (8 C) | 15.37 GB"}}));

  const std::string symbol = symbol_of(out.text());
  EXPECT_EQ(symbol.find('\x1b'), std::string::npos);
  // Version 5 with its border: 39 modules a side, two rows per line.
  const std::vector<std::string> lines = lines_of(symbol);
  ASSERT_EQ(lines.size(), 20u);
  for (const std::string& line : lines) EXPECT_EQ(code_points(line), 39u) << line;
  expect_printed_symbol_reads(symbol, detail::SymbolStyle::half_blocks, kWorkedPayload);
}

TEST(QrPayload, ReleaseCleaning) {
  struct Case {
    const char* release;
    const char* cleaned;
  };
  const Case cases[] = {
      {"Example Linux Server 9.2 (Final)", "Example Linux 9.2"},
      {"ExampleServerOS 2", "ExampleOS 2"},
      {"Example server 2", "Example server 2"},  // case-sensitive
      {"Server (Final)", ""},
      {"SerServerver 1", "Server 1"},  // one scan: the halves left over meet
      {"(Fin(Final)al)", "(Final)"},
      {"(FinServeral)", ""},  // "Server" goes first, then "(Final)"
      {"Example  \t Linux\n\n9.2\r", "Example Linux 9.2"},
      {"\u3000Example\u00a0\u2003Linux\u0085", "Example Linux"},  // the wider white-space set
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    sc::QrData data{{"release", c.release}};
    EXPECT_EQ(detail::build_qr_payload(data), std::string("OS:") + c.cleaned);
    EXPECT_EQ(data, (sc::QrData{{"release", c.cleaned}}));
  }
  // A whole number is written in decimal first.
  sc::QrData number{{"release", std::int64_t{-7}}};
  EXPECT_EQ(detail::build_qr_payload(number), "OS:-7");
}

TEST(QrPayload, SpecCombinations) {
  using sc::QrData;
  struct Case {
    const char* name;
    QrData before;
    std::string payload;
    QrData after;
  };
  const Case cases[] = {
      {"both", {{"cpu", "C (2 C)"}, {"memory", "1 GB"}}, "Spec:C (2 C) | 1 GB",
       {{"cpu", "C (2 C)"}, {"memory", "1 GB"}, {"spec", "C (2 C) | 1 GB"}}},
      {"both empty", {{"cpu", ""}, {"memory", ""}}, "Spec: | ",
       {{"cpu", ""}, {"memory", ""}, {"spec", " | "}}},
      {"cpu only", {{"cpu", "C"}}, "Spec:C", {{"cpu", "C"}, {"spec", "C"}}},
      {"memory only, a number", {{"memory", std::int64_t{16}}}, "Spec:16",
       {{"memory", std::int64_t{16}}, {"spec", "16"}}},
      {"neither", {{"kvm", std::int64_t{0}}}, "Kvm:0", {{"kvm", std::int64_t{0}}}},
      {"caller's spec kept", {{"spec", "given"}}, "Spec:given", {{"spec", "given"}}},
      {"caller's spec overwritten in its place",
       {{"spec", "given"}, {"memory", "1 GB"}, {"cpu", "C"}},
       "Spec:C | 1 GB",
       {{"spec", "C | 1 GB"}, {"memory", "1 GB"}, {"cpu", "C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QrData data = c.before;
    EXPECT_EQ(detail::build_qr_payload(data), c.payload);
    EXPECT_EQ(data, c.after);
  }
}

TEST(QrPayload, KvmFlagValues) {
  for (const auto& [kvm, line] : {std::pair<std::int64_t, const char*>{1, "Kvm:1"},
                                  {0, "Kvm:0"},
                                  {-1, "Kvm:-1"}}) {
    SCOPED_TRACE(kvm);
    sc::SystemInfo info = worked_example_info();
    info.kvm = kvm;
    sc::QrData data = sc::generate_qr_code_data(info, report_with_time(std::nullopt));
    const std::string payload = detail::build_qr_payload(data);
    EXPECT_EQ(payload.substr(payload.rfind('\n') + 1), line);
  }
}

TEST(QrPayload, FurtherKeysFollowTheDisplayOrderInMapOrder) {
  sc::QrData data{{"zeta", "z"},          {"kvm", std::int64_t{1}}, {"cpu", "C"},
                  {"alpha", std::int64_t{-2}}, {"time", "t"},          {"note", "a:b"},
                  {"memory", "M"},        {"kernel_arch", "k"},     {"release", "r"}};
  EXPECT_EQ(detail::build_qr_payload(data),
            "Time:t\nOS:r\nSpec:C | M\nKernel:k\nKvm:1\nzeta:z\nalpha:-2\nnote:a:b");
}

TEST(QrPayload, ShortDateComesFromASuccessfulTimeModule) {
  struct Case {
    const char* name;
    std::optional<sc::ModuleResult> time;
    const char* line;
  };
  const Case cases[] = {
      {"delivered", time_success({{"short_time", "20250314"}}), "Time:20250314"},
      {"clock step failed", time_success({{"full_time", "Unknown"}, {"short_time", "Unknown"}}),
       "Time:Unknown"},
      {"absent or disabled", std::nullopt, "Time:unknown"},
      {"failed", sc::ModuleResult{"Time Information", false, std::nullopt, "No data collected"},
       "Time:unknown"},
      {"no short_time", time_success({{"full_time", "2025/03/14 09:30:05"}}), "Time:unknown"},
      {"no data", sc::ModuleResult{"Time Information", true, std::nullopt, std::nullopt},
       "Time:unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc::QrData data = sc::generate_qr_code_data(worked_example_info(), report_with_time(c.time));
    const std::string payload = detail::build_qr_payload(data);
    EXPECT_EQ(payload.substr(0, payload.find('\n')), c.line);
    // Always the five lines, in order.
    const std::vector<std::string> lines = lines_of(payload);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].substr(0, 3), "OS:");
    EXPECT_EQ(lines[2].substr(0, 5), "Spec:");
    EXPECT_EQ(lines[3].substr(0, 7), "Kernel:");
    EXPECT_EQ(lines[4].substr(0, 4), "Kvm:");
  }
}

TEST(QrTextDrawing, Version1AtLevelMIsASquareOf23LinesWithABlankBorder) {
  LogCapture logs;
  const std::string data = "ozrin ✓ 202503";  // 14 code points, 16 bytes: version 2 at M
  const std::string small = "Time:20250314";    // 13 bytes: version 1 at M
  const std::string drawing = sc::QRCodeGenerator().generate_ascii_qr(small);

  ASSERT_FALSE(drawing.empty());
  EXPECT_NE(drawing.back(), '\n');
  const std::vector<std::string> lines = lines_of(drawing);
  ASSERT_EQ(lines.size(), 23u);
  for (const std::string& line : lines) {
    EXPECT_EQ(code_points(line), 46u);
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_EQ(line.substr(line.size() - 2), "  ");
  }
  EXPECT_EQ(lines.front(), std::string(46, ' '));
  EXPECT_EQ(lines.back(), std::string(46, ' '));

  const auto grid = grid_from_text_drawing(drawing);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, detail::encode_qr(small, detail::EccLevel::medium, 1));
  EXPECT_EQ(ecc_level_of(*grid, 1), 'M');
  EXPECT_EQ(decode_grid(*grid), std::vector<std::string>{small});

  // Level M, not L: 16 bytes need version 2 here (L would hold 17 in version 1).
  const std::string larger = sc::QRCodeGenerator().generate_ascii_qr(data);
  EXPECT_EQ(lines_of(larger).size(), 27u);
  const auto larger_grid = grid_from_text_drawing(larger);
  ASSERT_TRUE(larger_grid);
  EXPECT_EQ(decode_grid(*larger_grid), std::vector<std::string>{data});

  EXPECT_EQ(logs.messages("qrcode"),
            (std::vector<std::string>{
                "INFO ASCII QR code generated successfully, data length: 13",
                "INFO ASCII QR code generated successfully, data length: 14"}));
}

TEST(QrTextDrawing, TooLongForLevelMGivesTheFailureText) {
  LogCapture logs;
  const std::string result = sc::QRCodeGenerator().generate_ascii_qr(std::string(2332, 'x'));
  const std::string error = "Data length = 18676 bits, Max capacity = 18672 bits";
  EXPECT_EQ(result, "QR code generation failed: " + error);
  EXPECT_EQ(logs.messages("qrcode"),
            std::vector<std::string>{"ERROR Failed to generate ASCII QR code: " + error});
  // 2331 bytes still fit version 40 at M.
  EXPECT_EQ(lines_of(sc::QRCodeGenerator().generate_ascii_qr(std::string(2331, 'x'))).size(),
            179u);
}
