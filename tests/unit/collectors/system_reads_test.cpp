// The collectors read system files only through their system access, so
// that a fixture tree stands in for every file in the tests. A check that
// opens /proc/x directly would compile, ship, and make the tests read the
// host's file unnoticed; this test reads the collectors' sources and fails
// on any other way to reach a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Forbidden {
  const char* pattern;
  const char* why;
};

// Each names a way to reach a file by path without the system access.
const std::vector<Forbidden> kForbidden = {
    {R"(\bread_text_file\b)", "the whole-file reader"},
    {R"(\bread_file_bytes\b)", "the byte reader"},
    {R"(detail::scan_lines\b)", "the line reader"},
    {R"(\bpath_exists\b)", "the existence test"},
    {R"(\bread_mem_total\((?!\s*\[))", "the meminfo reader on a path"},
    {R"(\b(open|openat|fopen|opendir|stat|lstat|access|readlink)\s*\()", "a system call on a path"},
    {R"(\b(i|o)?fstream\b)", "a stream on a path"},
    {R"(std::filesystem::(exists|is_|directory_iterator|status|file_size))", "std::filesystem"},
    {R"((->|\.)file\()", "the mapping without the read"},
};

std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(CollectorSources, ReadSystemFilesOnlyThroughTheSystemAccess) {
  const std::filesystem::path dir =
      std::filesystem::path(OZRIN_SOURCE_DIR) / "sysinfo_collector/collectors";
  int sources = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = read_source(entry.path());
    ++sources;
    for (const Forbidden& f : kForbidden) {
      std::smatch match;
      EXPECT_FALSE(std::regex_search(text, match, std::regex(f.pattern)))
          << entry.path().filename().string() << " uses " << f.why << ": " << match.str();
    }
  }
  EXPECT_GE(sources, 8) << "no collector sources under " << dir;
}

TEST(CollectorSources, TheCheckCatchesADirectRead) {
  // The patterns themselves must fire on the forms they stand for.
  const std::vector<std::string> reads = {
      R"(detail::read_text_file("/proc/x"))",    R"(detail::scan_lines(kCpuinfoPath, visit))",
      R"(detail::read_mem_total(kMeminfoPath))", R"(const int fd = ::open("/proc/x", O_RDONLY);)",
      R"(std::ifstream in("/proc/x");)",         R"(system_->file(kCpuinfoPath))",
  };
  for (const std::string& read : reads) {
    bool caught = false;
    for (const Forbidden& f : kForbidden)
      caught = caught || std::regex_search(read, std::regex(f.pattern));
    EXPECT_TRUE(caught) << read;
  }
  EXPECT_FALSE(std::regex_search(std::string("detail::read_mem_total([&](const auto& visit) {"),
                                 std::regex(kForbidden[4].pattern)));
}
