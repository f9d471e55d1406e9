// The built program end to end, with a configuration in its working directory.

#include <gtest/gtest.h>

#include <regex>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kOnlyTime =
    "[modules]\nhardware_info = false\ncaldraos_info = false\nkvm_detection = false\n";

RunOptions in(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  options.env["HOME"] = dir.path().string();
  return options;
}

}  // namespace

TEST(OzrinCli, PrintsBannerAndReportAndExitsZero) {
  TempDir dir;
  dir.write("ozrin.conf", kOnlyTime);
  const RunResult result = run_binary(OZRIN_BINARY, in(dir));
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const auto lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 9U);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{"ozrin 1.0.0", "", "=== System Information ===",
                                            "Release: ", "Kernel: ", "CPU: ", "Memory: ",
                                            "KVM: Unknown"}));
  EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(Time: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
      << lines[8];
}

TEST(OzrinCli, IgnoresArguments) {
  TempDir dir;
  dir.write("ozrin.conf", kOnlyTime);
  RunOptions options = in(dir);
  options.args = {"--help", "-x", "anything"};
  const RunResult result = run_binary(OZRIN_BINARY, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(lines_of(result.out).at(0), "ozrin 1.0.0");
  EXPECT_EQ(lines_of(result.out).at(3), "Release: ");
}
