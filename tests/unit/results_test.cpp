#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/mount_namespace.hpp"
#include "support/run_binary.hpp"
#include "support/syscall_filter.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/sysinfo_collector.hpp"

namespace sc = sysinfo_collector;
namespace fs = std::filesystem;

namespace {

std::string expected_text(const std::string& name) {
  return read_file(fs::path(OZRIN_FIXTURE_DIR) / "results" / name);
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

sc::ModuleResult ok(const std::string& name, sc::CollectorData data) {
  return {name, true, std::move(data), std::nullopt};
}

sc::ModuleResult failed(const std::string& name, const std::string& error) {
  return {name, false, std::nullopt, error};
}

sc::CollectionReport all_failed_report() {
  sc::CollectionReport report;
  report.results.set("hardware_info", failed("Hardware Information", "No data collected"));
  report.results.set("kvm_detection", failed("KVM Detection", "Collector not available"));
  report.failed_count = 2;
  report.total_modules = 3;
  return report;
}

// Non-ASCII text, every kind of escape, a number, and a skipped module.
sc::CollectionReport mixed_report() {
  sc::CollectionReport report;
  report.results.set("time_info", ok("Time Information", {{"full_time", "2025-03-14 09:30:05"},
                                                          {"short_time", "20250314"}}));
  report.results.set("caldraos_info",
                     ok("Syst\u00e8me \u2713 \u00dc",
                        {{"release", "CaldraOS 9 \u2013 \u201c\u03a9\u201d \u00dcn\u00efc\u00f8d\u00e9 "
                                     "\U0001F600"},
                         {"kernel_version", "6.6.30"},
                         {"arch", "x86_64"},
                         {"cpu_count", std::int64_t{8}}}));
  report.results.set("hardware_info",
                     failed("Hardware Information",
                            "ctl:\"q\" \\ \b\f\n\r\t \x01\x1f\x7f end"));
  report.results.set("kvm_detection", ok("KVM Detection", {{"kvm", std::int64_t{-1}},
                                                           {"detection_method", "none"}}));
  report.success_count = 3;
  report.failed_count = 1;
  report.total_modules = 5;
  return report;
}

// The file with its timestamp replaced by the placeholder of the expected
// texts; the timestamp must have the documented form.
std::string without_timestamp(const std::string& text) {
  static const std::regex kStamp(
      "\"timestamp\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\"");
  std::smatch match;
  if (!std::regex_search(text, match, kStamp)) return "no timestamp in: " + text;
  if (match[1].matched && match[1].str() == ".000000") return "zero fraction in: " + text;
  return match.prefix().str() + "\"timestamp\": \"@TIMESTAMP@\"" + match.suffix().str();
}

class ResultFiles : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path dir_ = temp_.path();
};

}  // namespace

TEST(SimpleHash, KnownDigestOfTheCanonicalText) {
  // sha256 of the bytes {"a":"x","b":1}
  EXPECT_EQ(sc::generate_simple_hash(sc::CollectorData{{"b", std::int64_t{1}}, {"a", "x"}}),
            "cdab067e9f3beb32d1252cfd63e492592fecbf591b0d08cadb24bb17f3864246");
}

TEST(SimpleHash, IndependentOfKeyOrder) {
  const sc::CollectorData one{{"release", "\u00c9t\u00e9 9"}, {"cpu_count", std::int64_t{4}},
                              {"arch", "aarch64"}};
  const sc::CollectorData other{{"arch", "aarch64"}, {"release", "\u00c9t\u00e9 9"},
                                {"cpu_count", std::int64_t{4}}};
  EXPECT_EQ(sc::generate_simple_hash(one), sc::generate_simple_hash(other));
  EXPECT_NE(sc::generate_simple_hash(one),
            sc::generate_simple_hash(sc::CollectorData{{"arch", "aarch64"}}));
}

TEST(SimpleHash, NestedValuesSortByCodePointAndKeepNonAscii) {
  // Canonical text: {"Z":"\u0001\n","e":-9223372036854775808,
  // "k":[1,true,null,{"x":"é","y":2}],"z":0,"ä":false,"\uFFFD":1,"😀":2}, with
  // the last three keys as UTF-8 (U+FFFD before U+1F600: code points, not UTF-16).
  using V = sc::HashValue;
  const V value(V::Object{
      {"\U0001F600", 2},
      {"\uFFFD", 1},
      {"\u00e4", false},
      {"z", 0},
      {"k", V::Array{1, true, nullptr, V::Object{{"y", 2}, {"x", "\u00e9"}}}},
      {"e", INT64_MIN},
      {"Z", "\x01\n"},
  });
  EXPECT_EQ(sc::generate_simple_hash(value),
            "05a499b9701dc637e7c9f6f6de0247cb749cb817403c3a03c28bb89dcd24353a");
}

TEST(SimpleHash, InvalidUtf8IsAnError) {
  EXPECT_THROW((void)sc::generate_simple_hash(sc::CollectorData{{"cpu", "\xff"}}),
               std::exception);
}

TEST_F(ResultFiles, LayoutsMatchTheExpectedTexts) {
  struct Case {
    const char* name;
    sc::CollectionReport report;
    const char* summary;
    const char* processed;  // null: no processed_data.json
    std::int64_t count;
  };
  const Case cases[] = {
      {"empty", sc::CollectionReport{}, "empty.summary.json", nullptr, 0},
      {"all_failed", all_failed_report(), "all_failed.summary.json", nullptr, 0},
      {"mixed", mixed_report(), "mixed.summary.json", "mixed.processed_data.json", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    LogCapture logs;
    const auto [summary_path, count] = sc::save_results(c.report, out.string());
    EXPECT_EQ(summary_path, (out / "summary.json").string());
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(without_timestamp(read_file(out / "summary.json")), expected_text(c.summary));
    std::vector<std::string> expected_logs{"INFO Summary saved to: " + summary_path};
    if (c.processed != nullptr) {
      EXPECT_EQ(read_file(out / "processed_data.json"), expected_text(c.processed));
      expected_logs.push_back("INFO Processed data saved to: " +
                              (out / "processed_data.json").string());
    } else {
      EXPECT_FALSE(fs::exists(out / "processed_data.json"));
    }
    EXPECT_EQ(logs.messages("core_collector.save"), expected_logs);
  }
}

TEST_F(ResultFiles, TimestampIsTheMomentOfTheCall) {
  const std::time_t before = std::time(nullptr);
  sc::save_results({}, dir_.string());
  const std::time_t after = std::time(nullptr);
  const std::string text = read_file(dir_ / "summary.json");
  std::tm local{};
  ASSERT_NE(::strptime(text.c_str() + text.find("\"timestamp\": \"") + 14, "%Y-%m-%dT%H:%M:%S",
                       &local),
            nullptr);
  local.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&local);
  EXPECT_GE(stamp, before - 1);
  EXPECT_LE(stamp, after + 1);
}

TEST_F(ResultFiles, CreatesParentsAndKeepsARelativePathRelative) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  std::pair<std::string, std::int64_t> result;
  EXPECT_NO_THROW(result = sc::save_results(mixed_report(), "deep/er/out"));
  fs::current_path(previous);
  EXPECT_EQ(result.first, "deep/er/out/summary.json");
  EXPECT_EQ(result.second, 3);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "deep/er/out/processed_data.json"));
}

TEST_F(ResultFiles, SecondCallReplacesSummaryAndKeepsEarlierProcessedData) {
  sc::save_results(mixed_report(), dir_.string());
  const std::string first_processed = read_file(dir_ / "processed_data.json");

  // No successful module: a new summary, the old processed data untouched.
  const auto [path, count] = sc::save_results(all_failed_report(), dir_.string());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(without_timestamp(read_file(path)), expected_text("all_failed.summary.json"));
  EXPECT_EQ(read_file(dir_ / "processed_data.json"), first_processed);

  // A successful module again: both replaced.
  sc::CollectionReport one;
  one.results.set("time_info", ok("Time Information", {{"short_time", "20250315"}}));
  one.success_count = one.total_modules = 1;
  EXPECT_EQ(sc::save_results(one, dir_.string()).second, 1);
  EXPECT_NE(read_file(dir_ / "processed_data.json"), first_processed);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"summary.json", "processed_data.json"}));
}

TEST_F(ResultFiles, UnusableOutputDirectoryWritesNothing) {
  write_file(dir_ / "file", "x");
  EXPECT_THROW(sc::save_results(mixed_report(), (dir_ / "file").string()), std::exception);
  EXPECT_THROW(sc::save_results(mixed_report(), (dir_ / "file" / "sub").string()),
               std::exception);
  EXPECT_THROW(sc::save_results(mixed_report(), ""), std::exception);
  EXPECT_EQ(read_file(dir_ / "file"), "x");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"file"});
}

TEST_F(ResultFiles, InvalidTextFailsBeforeEitherFileIsTouched) {
  sc::save_results(mixed_report(), dir_.string());
  const std::string summary = read_file(dir_ / "summary.json");
  const std::string processed = read_file(dir_ / "processed_data.json");
  sc::CollectionReport bad = mixed_report();
  bad.results.set("hardware_info", failed("Hardware Information", "bad \xc3"));
  EXPECT_THROW(sc::save_results(bad, dir_.string()), std::exception);
  EXPECT_EQ(read_file(dir_ / "summary.json"), summary);
  EXPECT_EQ(read_file(dir_ / "processed_data.json"), processed);
}

TEST_F(ResultFiles, FailedReplaceLeavesTheOldFilesAndNoTemporaryFile) {
  // summary.json cannot be replaced (a directory stands there): the call
  // fails, processed_data.json is not touched.
  fs::create_directories(dir_ / "a" / "summary.json" / "keep");
  write_file(dir_ / "a" / "processed_data.json", "old");
  // In the form of every file error: the cause, then the file.
  try {
    sc::save_results(mixed_report(), (dir_ / "a").string());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Is a directory: '" + (dir_ / "a" / "summary.json").string() + "'");
  }
  EXPECT_EQ(read_file(dir_ / "a" / "processed_data.json"), "old");
  EXPECT_EQ(entries(dir_ / "a"), (std::set<std::string>{"summary.json", "processed_data.json"}));

  // processed_data.json cannot be replaced: the call fails after the summary
  // was written.
  fs::create_directories(dir_ / "b" / "processed_data.json" / "keep");
  write_file(dir_ / "b" / "summary.json", "old");
  EXPECT_THROW(sc::save_results(mixed_report(), (dir_ / "b").string()), std::exception);
  EXPECT_EQ(without_timestamp(read_file(dir_ / "b" / "summary.json")),
            expected_text("mixed.summary.json"));
  EXPECT_EQ(entries(dir_ / "b"), (std::set<std::string>{"summary.json", "processed_data.json"}));
}

TEST_F(ResultFiles, FullDiskLeavesTheOldFileWhole) {
  const std::string out = (dir_ / "small").string();
  fs::create_directories(out);
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string error = mount_tmpfs(out, "16k"); !error.empty()) return "skip: " + error;
    write_file(fs::path(out) / "summary.json", "old summary");
    // A summary of some 40 KiB cannot fit.
    sc::CollectionReport big;
    for (int i = 0; i < 400; ++i) {
      big.results.set("module_" + std::to_string(i), failed(std::string(80, 'x'), "error"));
    }
    try {
      sc::save_results(big, out);
      return "save_results did not fail";
    } catch (const std::exception&) {
    }
    if (read_file(fs::path(out) / "summary.json") != "old summary") return "old summary lost";
    if (entries(out) != std::set<std::string>{"summary.json"}) return "a temporary file remains";
    return "";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

// The hook library takes the allocator's entry points ahead of everything,
// which a sanitizer's runtime does not allow for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanPreload = false;
#else
constexpr bool kCanPreload = true;
#endif

// Each file's bytes are on the disk before its name is replaced, so that a
// crash cannot leave a name that points at a file whose bytes never got
// there: the writer runs in a child under the hook library, which records
// every fsync and rename in order.
TEST_F(ResultFiles, EachFileReachesTheDiskBeforeItReplacesTheOldOne) {
  if (!kCanPreload) GTEST_SKIP() << "the hook library cannot be preloaded under a sanitizer";
  const TempDir out;
  const fs::path trace = dir_ / "durable";
  RunOptions options;
  options.args = {"save", out.path().string()};
  options.env = {{"LD_PRELOAD", OZRIN_ROTATION_HOOKS}, {"OZRIN_HOOK_DURABLE", trace.string()}};
  const RunResult run = run_binary(OZRIN_ROTATION_PROBE, options);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.out, "processed=1\n");

  const std::vector<std::string> steps = lines_of(read_file(trace));
  const fs::path directory = fs::canonical(out.path());
  for (const char* name : {"summary.json", "processed_data.json"}) {
    SCOPED_TRACE(name);
    const std::string target = (out.path() / name).string();
    const auto renamed = std::find_if(steps.begin(), steps.end(), [&](const std::string& step) {
      return step.rfind("rename ", 0) == 0 && step.ends_with(" " + target);
    });
    ASSERT_NE(renamed, steps.end()) << "no rename onto " << target;
    const std::string from = renamed->substr(7, renamed->size() - 7 - target.size() - 1);
    const std::string synced = "fsync " + (directory / fs::path(from).filename()).string();
    EXPECT_NE(std::find(steps.begin(), renamed, synced), renamed)
        << "the temporary file " << from << " was not synced before its rename";
  }
}

TEST_F(ResultFiles, LinkAtTheNameIsReplacedNotWrittenThrough) {
  write_file(dir_ / "target.json", "keep me");
  fs::create_symlink(dir_ / "target.json", dir_ / "summary.json");
  sc::save_results({}, dir_.string());
  EXPECT_FALSE(fs::is_symlink(dir_ / "summary.json"));
  EXPECT_EQ(without_timestamp(read_file(dir_ / "summary.json")),
            expected_text("empty.summary.json"));
  EXPECT_EQ(read_file(dir_ / "target.json"), "keep me");
}

// 0666 less the umask, as a plain create gives: under 027 alone a fixed
// 0644 or 0640 would pass too.
TEST_F(ResultFiles, FilesTakeTheDefaultModeOfACreate) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{027, 0640}, Case{002, 0664}, Case{0, 0666}}) {
    SCOPED_TRACE(c.umask);
    const TempDir temp;
    const mode_t previous = ::umask(c.umask);
    sc::save_results(mixed_report(), temp.path().string());
    ::umask(previous);
    for (const char* name : {"summary.json", "processed_data.json"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat((temp.path() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
}

// A caller that made its result files private keeps them so: a replaced
// file keeps its mode and owner, a link at the name gets the defaults.
TEST_F(ResultFiles, AReplacedFileKeepsItsModeAndOwner) {
  write_file(dir_ / "summary.json", "old");
  ASSERT_EQ(::chmod((dir_ / "summary.json").c_str(), 0600), 0);
  write_file(dir_ / "processed_data.json", "old");
  ASSERT_EQ(::chmod((dir_ / "processed_data.json").c_str(), 0640), 0);
  // Root may give the file away; another user's attempt fails and the file stays its own.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "processed_data.json").c_str(), 4321, 4322), 0);
  }
  const mode_t previous = ::umask(022);
  sc::save_results(mixed_report(), dir_.string());
  ::umask(previous);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "summary.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat((dir_ / "processed_data.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321U);
    EXPECT_EQ(st.st_gid, 4322U);
  }
  EXPECT_NE(read_file(dir_ / "summary.json"), "old");
}

// Nobody may open the temporary file of a private summary.json who could not
// open summary.json itself: a watcher that looks at every temporary file as
// soon as it is created or written sees no more than the owner's bits.
TEST_F(ResultFiles, ThePrivateModeComesBeforeTheFirstByte) {
  write_file(dir_ / "summary.json", "old");
  ASSERT_EQ(::chmod((dir_ / "summary.json").c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MODIFY), 0);
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::atomic<bool> done{false};
  int seen = 0;
  std::string exposed;
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    pollfd ready{watch, POLLIN, 0};
    while (!done.load()) {
      if (::poll(&ready, 1, 10) <= 0) continue;
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.rfind(".summary.json.", 0) != 0) continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++seen;
        if ((st.st_mode & 077) != 0 && exposed.empty()) {
          std::ostringstream text;
          text << name << " had mode " << std::oct << (st.st_mode & 0777) << std::dec << " at "
               << st.st_size << " bytes";
          exposed = text.str();
        }
      }
    }
  });
  const mode_t previous = ::umask(022);
  for (int i = 0; i < 100; ++i) sc::save_results(mixed_report(), dir_.string());
  ::umask(previous);
  done = true;
  watcher.join();
  ::close(dir_fd);
  ::close(watch);
  EXPECT_EQ(exposed, "");
  EXPECT_GT(seen, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "summary.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// The stamp's years are those of the rotator's: past 2262 it still tells
// the time; outside 1970..9999 nothing is written, and the error is logged.
TEST_F(ResultFiles, TimestampCoversTheYearsUpTo9999AndNoOthers) {
  std::tm tm{};
  tm.tm_year = 2262 - 1900;
  tm.tm_mon = 3;
  tm.tm_mday = 12;
  tm.tm_isdst = -1;
  const sc::detail::Instant in_2262{static_cast<std::int64_t>(std::mktime(&tm)), 250};
  sc::detail::save_results(mixed_report(), dir_.string(), [&] { return in_2262; });
  EXPECT_NE(read_file(dir_ / "summary.json").find("\"timestamp\": \"2262-04-12T00:00:00.000250\""),
            std::string::npos)
      << read_file(dir_ / "summary.json");

  tm.tm_year = 10000 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  const sc::detail::Instant in_10000{static_cast<std::int64_t>(std::mktime(&tm)), 0};
  LogCapture logs;
  const fs::path out = dir_ / "later";
  EXPECT_THROW(sc::detail::save_results(mixed_report(), out.string(), [&] { return in_10000; }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(out / "summary.json"));
  const auto messages = logs.messages("core_collector.save");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(
      messages[0].rfind("ERROR Failed to save results: time outside the years 1970 to 9999", 0), 0U)
      << messages[0];
}

TEST_F(ResultFiles, ReplacesUnderTheFiltersOfAHardenedUnit) {
  // A service unit's "SystemCallFilter=@system-service", with "~@privileged"
  // too, killing the process at a refused call or answering it with EPERM
  // ("SystemCallErrorNumber=EPERM"). Files of the caller's own user and
  // group are replaced without a privileged call: the second call replaces
  // both, each keeps its mode, and no temporary file is left.
  int n = 0;
  for (const UnitFilter& c : unit_filters()) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / std::to_string(n++);
    const std::string outcome = run_in_child([&]() -> std::string {
      ::umask(022);
      if (std::string error = install_unit_filter(c); !error.empty()) return error;
      sc::save_results(all_failed_report(), out.string());
      ::chmod((out / "summary.json").c_str(), 0640);
      sc::save_results(mixed_report(), out.string());
      sc::save_results(mixed_report(), out.string());
      return "";
    });
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(entries(out), (std::set<std::string>{"summary.json", "processed_data.json"}));
    EXPECT_EQ(without_timestamp(read_file(out / "summary.json")),
              expected_text("mixed.summary.json"));
    EXPECT_EQ(read_file(out / "processed_data.json"), expected_text("mixed.processed_data.json"));
    struct stat st {};
    ASSERT_EQ(::stat((out / "summary.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    ASSERT_EQ(::stat((out / "processed_data.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
  }
}
