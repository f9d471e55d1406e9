#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/mount_namespace.hpp"
#include "support/run_binary.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/log_rotation.hpp"

namespace sc = sysinfo_collector;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

void append_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A moment of the local calendar.
sc::detail::Instant local_time(int year, int month, int day, int hour, int minute, int second,
                               int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return {static_cast<std::int64_t>(std::mktime(&tm)), micros};
}

std::string lines(int count, const std::string& ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

// One gzip member, decoded with its header.
struct Gunzipped {
  bool ok = false;
  std::string content;
  bool has_name = false;
  std::string name;
  std::uint32_t mtime = 0;
  int os = -1;
  int xfl = -1;
  std::size_t trailing = 0;  // bytes after the member's end
};

Gunzipped gunzip(const std::string& bytes) {
  Gunzipped out;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return out;
  gz_header header{};
  std::vector<unsigned char> name(1024);
  header.name = name.data();
  header.name_max = static_cast<uInt>(name.size());
  inflateGetHeader(&stream, &header);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::vector<unsigned char> buffer(1 << 16);
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.content.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
  }
  out.ok = status == Z_STREAM_END;
  out.trailing = stream.avail_in;
  out.has_name = (static_cast<unsigned char>(bytes[3]) & 0x08) != 0;
  if (out.has_name) out.name = reinterpret_cast<char*>(name.data());
  out.mtime = static_cast<std::uint32_t>(header.time);
  out.os = header.os;
  out.xfl = static_cast<unsigned char>(bytes[8]);
  inflateEnd(&stream);
  return out;
}

// The rotator run once in a child (see rotation_probe), with `env` on top
// of the test's environment. The child is killed after 30 s: a rotation
// that blocks shows as a kill, not as a suite that never ends.
// Runs `body` in a child process with the user and group ids `id` and no
// supplementary groups: what it returns, or why it could not run.
std::string as_user(uid_t id, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = "cannot drop privileges";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 &&
        ::setresuid(id, id, id) == 0) {
      try {
        result = body();
      } catch (const std::exception& e) {
        result = e.what();
      }
    }
    (void)!::write(fds[1], result.data(), result.size());
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

constexpr uid_t kNobody = 65534;

// Writes `text` to the file `path`; "" on success, else the error.
std::string write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(path) + ": " + std::strerror(errno);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  return written ? "" : std::string(path) + ": " + std::strerror(error);
}

// Makes this process (a forked, single-threaded test child) root of a user
// namespace of its own that maps its user and group alone, as a unit's
// PrivateUsers= or a rootless container without subordinate ids does:
// every other id reads as the overflow id and cannot be given. "" on
// success, "skip: <reason>" where the kernel refuses it.
std::string enter_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    return std::string("skip: cannot make a user namespace: ") + std::strerror(errno);
  }
  const std::pair<const char*, std::string> maps[] = {
      {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
      {"/proc/self/setgroups", "deny"},
      {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"},
  };
  for (const auto& [path, text] : maps) {
    if (std::string error = write_proc_file(path, text); !error.empty()) {
      return "skip: cannot map root in the user namespace: " + error;
    }
  }
  return "";
}

// What the log rotator recorded, one "LEVEL message" per line.
std::string recorded(const LogCapture& logs) {
  std::string text;
  for (const std::string& message : logs.messages("log_rotator")) text += message + "\n";
  return text;
}

RunResult probe(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  RunOptions options;
  options.args = args;
  options.env = env;
  options.kill_after = std::chrono::seconds(30);
  return run_binary(OZRIN_ROTATION_PROBE, options);
}

// The hook library takes the allocator's entry points ahead of everything,
// which a sanitizer's runtime does not allow for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanPreload = false;
#else
constexpr bool kCanPreload = true;
#endif

// `env` with the hook library preloaded.
std::map<std::string, std::string> preloaded(std::map<std::string, std::string> env) {
  env["LD_PRELOAD"] = OZRIN_ROTATION_HOOKS;
  return env;
}

// The header that a rotation with the real clock leaves, for a backup of
// `app.log` and a count of `count`.
const std::string kHeaderPattern =
    "# Log rotated at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\n"
    "# Previous log backed up to: app_\\d{8}_\\d{6}\\.log\\.gz\\n"
    "# Previous log had 3 lines\\n\\n";

const sc::detail::Instant kRotatedAt = local_time(2025, 3, 14, 9, 30, 5, 250000);
const sc::detail::Instant kHeaderAt = local_time(2025, 3, 14, 9, 30, 6);
const char* const kStamp = "20250314_093005";

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ozrin-rotation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_dir_ = fs::current_path();
    // Directories made here are not writable by group or others, which the
    // rotator would refuse.
    previous_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(previous_umask_);
    fs::current_path(previous_dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A rotator whose clock gives kRotatedAt, then kHeaderAt, then one second
  // more on every further reading.
  sc::LogRotator rotator(std::int64_t max_lines,
                         std::function<void(int)> before_catch_up = nullptr) {
    auto readings = std::make_shared<int>(0);
    sc::detail::RotationEnvironment environment{
        [readings] {
          const int n = (*readings)++;
          return n == 0 ? kRotatedAt : sc::detail::Instant{kHeaderAt.seconds + n - 1, 0};
        },
        std::move(before_catch_up), nullptr};
    return sc::LogRotator(max_lines, std::move(environment));
  }

  fs::path dir_;
  fs::path previous_dir_;
  mode_t previous_umask_ = 022;
  LogCapture logs_;
};

}  // namespace

TEST_F(LogRotation, CountsEveryKindOfLineEnding) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t lines;
  };
  const std::string block(64 * 1024 - 1, 'a');
  const Case cases[] = {
      {"empty", "", 0},
      {"one unterminated", "a", 1},
      {"LF", "a\nb\n", 2},
      {"last line without ending", "a\nb", 2},
      {"CR LF", "a\r\nb\r\n", 2},
      {"lone CR", "a\rb\rc", 3},
      {"CR then CR LF", "a\r\r\n", 2},
      {"LF CR", "a\n\rb", 3},
      {"blank lines", "\n\n\r\n\r", 4},
      {"non-ASCII", "\u00e9t\u00e9\n\U0001F600", 2},
      // Around the 64 KiB block boundary.
      {"CR LF split by the block boundary", block + "\r\nz", 2},
      {"lone CR at the block boundary", block + "\rz", 2},
      {"CR ending the file at the boundary", block + "\r", 1},
      {"character split by the block boundary", block + "\u20ac\n", 1},
      {"many blocks", lines(30000, "\r\n") + lines(30000, "\r") + "tail", 60001},
  };
  const auto log = dir_ / "app.log";
  const sc::LogRotator counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log, c.text);
    EXPECT_EQ(counter.count_log_lines(log.string()), c.lines);
  }
  EXPECT_TRUE(logs_.messages("log_rotator").empty());
}

TEST_F(LogRotation, UnreadableOrInvalidLogCountsZeroAndIsNotRotated) {
  const std::string block(64 * 1024 - 1, 'a');
  const std::pair<const char*, std::string> invalid[] = {
      {"stray byte", "ok\n\xff\n"},
      {"truncated at the end", "ok\n\xc3"},
      {"surrogate", "\xed\xa0\x80\n"},
      {"overlong", "\xc0\xaf\n"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\n"},
      {"sequence cut by ASCII after the block boundary", block + "\xe2\x82" + "x\n"},
  };
  const auto log = dir_ / "app.log";
  sc::LogRotator rotator(1);
  for (const auto& [name, text] : invalid) {
    SCOPED_TRACE(name);
    write_file(log, text + lines(5));
    LogCapture logs;
    EXPECT_EQ(rotator.count_log_lines(log.string()), 0);
    EXPECT_FALSE(rotator.rotate_log(log.string()));
    const auto messages = logs.messages("log_rotator");
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].rfind("ERROR Failed to count lines in " + log.string() + ": ", 0), 0U)
        << messages[0];
    EXPECT_EQ(read_file(log), text + lines(5));
  }
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});

  // A directory: an error; nothing at the path: 0 without a record.
  LogCapture logs;
  EXPECT_EQ(rotator.count_log_lines(dir_.string()), 0);
  EXPECT_EQ(logs.messages("log_rotator"),
            std::vector<std::string>{"ERROR Failed to count lines in " + dir_.string() +
                                     ": is a directory: '" + dir_.string() + "'"});
  EXPECT_EQ(rotator.count_log_lines((dir_ / "missing.log").string()), 0);
  EXPECT_FALSE(rotator.rotate_log((dir_ / "missing.log").string()));
  EXPECT_EQ(logs.messages("log_rotator").size(), 1U);
}

TEST_F(LogRotation, RotatesOnlyAboveTheLimit) {
  const auto log = dir_ / "app.log";
  // The default limit is 2000.
  write_file(log, lines(2000));
  EXPECT_EQ(sc::LogRotator().max_lines(), 2000);
  EXPECT_FALSE(sc::LogRotator().rotate_log(log.string()));
  EXPECT_FALSE(sc::LogRotator().check_and_rotate(log.string()));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});

  write_file(log, lines(6));
  EXPECT_FALSE(rotator(6).rotate_log(log.string()));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rotator(5).check_and_rotate(log.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("Log rotated: app_") + kStamp + ".log.gz (6 lines)\n");
  EXPECT_EQ(entries(dir_),
            (std::set<std::string>{"app.log", std::string("app_") + kStamp + ".log.gz"}));
}

TEST_F(LogRotation, BackupHoldsTheOldBytesAndTheLogTheHeader) {
  const auto log = dir_ / "app.log";
  const std::string old = lines(3000, "\r\n") + "\u00e9t\u00e9 \U0001F600\rno ending";
  write_file(log, old);
  const std::string backup_name = std::string("app_") + kStamp + ".log.gz";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rotator(2000).rotate_log(log.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Log rotated: " + backup_name + " (3002 lines)\n");

  const Gunzipped backup = gunzip(read_file(dir_ / backup_name));
  ASSERT_TRUE(backup.ok);
  EXPECT_EQ(backup.content, old);
  EXPECT_EQ(backup.trailing, 0U);
  EXPECT_TRUE(backup.has_name);
  EXPECT_EQ(backup.name, std::string("app_") + kStamp + ".log");
  EXPECT_EQ(backup.mtime, kRotatedAt.seconds);
  EXPECT_EQ(backup.os, 3);
  EXPECT_EQ(backup.xfl, 2);  // maximum compression

  // The header carries the second clock reading, without a zero fraction.
  EXPECT_EQ(read_file(log),
            "# Log rotated at 2025-03-14T09:30:06\n"
            "# Previous log backed up to: " +
                backup_name +
                "\n"
                "# Previous log had 3002 lines\n"
                "\n");
  EXPECT_EQ(sc::LogRotator().count_log_lines(log.string()), 4);
  EXPECT_EQ(logs_.messages("log_rotator"),
            std::vector<std::string>{"INFO Log rotated: " + log.string() + " -> " +
                                     (dir_ / backup_name).string() + " (3002 lines)"});
}

TEST_F(LogRotation, BackupNameFollowsTheExtension) {
  struct Case {
    const char* log;
    std::string backup;
    bool has_name;
    std::string header_name;  // Latin-1
  };
  const std::string stamp = kStamp;
  const Case cases[] = {
      {"a.b.log", "a.b_" + stamp + ".log.gz", true, "a.b_" + stamp + ".log"},
      {"service", "service_" + stamp + ".gz", true, "service_" + stamp},
      {".hidden", ".hidden_" + stamp + ".gz", true, ".hidden_" + stamp},
      {"caf\u00e9.log", "caf\u00e9_" + stamp + ".log.gz", true, "caf\xe9_" + stamp + ".log"},
      {"\u0436\u0443\u0440\u043d\u0430\u043b.log",
       "\u0436\u0443\u0440\u043d\u0430\u043b_" + stamp + ".log.gz", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const fs::path log = dir_ / std::to_string(n++) / c.log;
    fs::create_directories(log.parent_path());
    write_file(log, lines(3));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rotator(2).rotate_log(log.string()));
    testing::internal::GetCapturedStdout();
    const Gunzipped backup = gunzip(read_file(log.parent_path() / c.backup));
    EXPECT_TRUE(backup.ok);
    EXPECT_EQ(backup.content, lines(3));
    EXPECT_EQ(backup.has_name, c.has_name);
    EXPECT_EQ(backup.name, c.header_name);
  }
}

TEST_F(LogRotation, SecondRotationInTheSameSecondKeepsTheFirstBackup) {
  const auto log = dir_ / "app.log";
  const auto backup = dir_ / (std::string("app_") + kStamp + ".log.gz");
  // Every reading of this clock is the same instant.
  sc::LogRotator same_second(2, {[] { return kRotatedAt; }, nullptr, nullptr});
  write_file(log, lines(3));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(same_second.rotate_log(log.string()));

  const std::string second = "# header\n" + lines(5);
  write_file(log, second);
  LogCapture logs;
  EXPECT_FALSE(same_second.rotate_log(log.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("Log rotated: app_") + kStamp + ".log.gz (3 lines)\n");
  EXPECT_EQ(gunzip(read_file(backup)).content, lines(3));
  EXPECT_EQ(read_file(log), second);
  EXPECT_EQ(logs.messages("log_rotator"),
            std::vector<std::string>{"ERROR Failed to rotate log " + log.string() +
                                     ": backup already exists: '" + backup.string() + "'"});

  // A second later the log rotates.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(
      sc::LogRotator(2, {[] {
                           return sc::detail::Instant{kRotatedAt.seconds + 1, kRotatedAt.micros};
                         },
                         nullptr, nullptr})
          .rotate_log(log.string()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gunzip(read_file(dir_ / "app_20250314_093006.log.gz")).content, second);
}

TEST_F(LogRotation, LinesAppendedDuringTheCopyReachTheBackup) {
  const auto log = dir_ / "app.log";
  struct Case {
    const char* name;
    std::function<void(int)> action;  // what a writer does before pass n
    std::vector<int> passes;  // empty: not checked
    std::string backup_tail;
  };
  const Case cases[] = {
      {"nothing appended", [](int) {}, {1}, ""},
      {"appended before every pass",
       [&](int pass) { append_file(log, "late " + std::to_string(pass) + "\n"); },
       {1, 2, 3},
       "late 1\nlate 2\nlate 3\n"},
      {"appended before the first two passes",
       [&](int pass) {
         if (pass < 3) append_file(log, std::string(70000, 'x') + "\n");
       },
       {1, 2, 3},
       std::string(70000, 'x') + "\n" + std::string(70000, 'x') + "\n"},
      // A read that lands inside a writer's append sees the line's first
      // part only; the rotation waits for the rest rather than cut it off.
      {"a line read in the middle of its append",
       [&](int pass) {
         if (pass == 1) append_file(log, "half");
         if (pass == 3) append_file(log, " and the rest\n");
       },
       {1, 2, 3},
       "half and the rest\n"},
      {"a line still unfinished after the last pass",
       [&](int pass) {
         if (pass < 3) append_file(log, "more\n");
         if (pass == 3) append_file(log, "half");
         if (pass == 6) append_file(log, " and the rest\n");
       },
       {1, 2, 3, 4, 5, 6},
       "more\nmore\nhalf and the rest\n"},
      // A last line that never ends holds the rotation up only briefly.
      {"a last line without its end",
       [&](int pass) {
         if (pass == 1) append_file(log, "no end");
       },
       {},
       "no end"},
  };
  const std::string old = lines(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log, old);
    std::vector<int> passes;
    auto hook = [&](int pass) {
      passes.push_back(pass);
      c.action(pass);
    };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rotator(5, hook).rotate_log(log.string()));
    // The count in the header and the console line is the one that triggered.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Log rotated: app_") + kStamp + ".log.gz (10 lines)\n");
    if (!c.passes.empty()) {
      EXPECT_EQ(passes, c.passes);
    }
    const auto backup = dir_ / (std::string("app_") + kStamp + ".log.gz");
    EXPECT_EQ(gunzip(read_file(backup)).content, old + c.backup_tail);
    EXPECT_NE(read_file(log).find("# Previous log had 10 lines\n"), std::string::npos);
    fs::remove(backup);
  }
}

TEST_F(LogRotation, BareFileNameUsesTheWorkingDirectory) {
  fs::current_path(dir_);
  write_file("app.log", lines(2001));
  for (int day = 1; day <= 6; ++day) {
    write_file("app_2020010" + std::to_string(day) + "_120000.log.gz", "old");
  }
  testing::internal::CaptureStdout();
  const sc::LogRotator used = sc::setup_log_rotation("app.log");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(used.max_lines(), 2000);
  ASSERT_EQ(printed.rfind("Log rotated: app_", 0), 0U) << printed;
  const std::string backup = printed.substr(13, printed.find(' ', 13) - 13);

  // The new backup and the four newest old ones remain.
  EXPECT_EQ(entries(dir_),
            (std::set<std::string>{"app.log", backup, "app_20200103_120000.log.gz",
                                   "app_20200104_120000.log.gz", "app_20200105_120000.log.gz",
                                   "app_20200106_120000.log.gz"}));
  EXPECT_EQ(gunzip(read_file(backup)).content, lines(2001));
  const auto messages = logs_.messages("log_rotator");
  ASSERT_EQ(messages.size(), 4U);
  EXPECT_EQ(messages[0], "INFO Log rotated: app.log -> " + backup + " (2001 lines)");
  EXPECT_EQ(messages[1], "INFO Cleaned up old backup: app_20200102_120000.log.gz");
  EXPECT_EQ(messages[2], "INFO Cleaned up old backup: app_20200101_120000.log.gz");
  EXPECT_EQ(messages[3], "INFO Cleaned up 2 old backup files");

  // Pruning runs without a rotation too.
  write_file("app_20190101_000000.log.gz", "older");
  testing::internal::CaptureStdout();
  sc::setup_log_rotation("app.log");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists("app_20190101_000000.log.gz"));
}

TEST_F(LogRotation, PruningKeepsTheNewestBackups) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created in this order; a trailing "/" makes a directory
    std::size_t keep;
    std::set<std::string> removed;
  };
  const Case cases[] = {
      {"seven dates keep five",
       {"app_20250105_000000.log.gz", "app_20250101_000000.log.gz", "app_20250107_000000.log.gz",
        "app_20250102_000000.log.gz", "app_20250106_000000.log.gz", "app_20250103_000000.log.gz",
        "app_20250104_000000.log.gz"},
       5,
       {"app_20250101_000000.log.gz", "app_20250102_000000.log.gz"}},
      {"backups of one day keep the five newest by time",
       {"app_20250314_120000.log.gz", "app_20250314_000001.log.gz", "app_20250314_235959.log.gz",
        "app_20250314_000000.log.gz", "app_20250314_090000.log.gz", "app_20250314_093000.log.gz",
        "app_20250314_093001.log.gz"},
       5,
       {"app_20250314_000000.log.gz", "app_20250314_000001.log.gz"}},
      {"stem with underscores",
       {"my_app_20250103_000000.log.gz", "my_app_20250101_000000.log.gz",
        "my_app_20250102_000000.log.gz", "zz_top_20250104_000000.log.gz"},
       2,
       {"my_app_20250101_000000.log.gz", "my_app_20250102_000000.log.gz"}},
      {"names without a stamp rank by their second piece",
       {"x_b.log.gz", "x_c_1.log.gz", "x_a.log.gz"},
       1,
       {"x_a.log.gz", "x_b.log.gz"}},
      {"only regular files ending in .log.gz with an underscore",
       {"dir_20250101_000000.log.gz/", "app20250101.log.gz", "app_20250101_000000.gz",
        "app_20250101_000000.log", "app_20250102_000000.log.gz"},
       0,
       {"app_20250102_000000.log.gz"}},
      {"keep at least the candidates",
       {"app_20250101_000000.log.gz", "app_20250102_000000.log.gz"},
       2,
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / std::to_string(n++);
    fs::create_directories(dir);
    std::set<std::string> all;
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        fs::create_directory(dir / file.substr(0, file.size() - 1));
        all.insert(file.substr(0, file.size() - 1));
      } else {
        write_file(dir / file, "x");
        all.insert(file);
      }
    }
    LogCapture logs;
    EXPECT_EQ(sc::LogRotator().cleanup_old_backups(dir.string(), c.keep), c.removed.size());
    std::set<std::string> left = all;
    for (const std::string& file : c.removed) left.erase(file);
    EXPECT_EQ(entries(dir), left);
    std::set<std::string> logged;
    for (const std::string& message : logs.messages("log_rotator")) {
      const std::string prefix = "INFO Cleaned up old backup: ";
      if (message.rfind(prefix, 0) == 0) logged.insert(message.substr(prefix.size()));
    }
    EXPECT_EQ(logged, c.removed);
    EXPECT_EQ(logs.has("log_rotator",
                       "INFO Cleaned up " + std::to_string(c.removed.size()) + " old backup files"),
              !c.removed.empty());
  }
}

TEST_F(LogRotation, PruningAMissingDirectoryLogsAndReturnsZero) {
  const auto missing = dir_ / "missing";
  EXPECT_EQ(sc::LogRotator().cleanup_old_backups(missing.string()), 0U);
  EXPECT_EQ(logs_.messages("log_rotator"),
            std::vector<std::string>{"ERROR Failed to cleanup old backups in " + missing.string() +
                                     ": No such file or directory"});
}

TEST_F(LogRotation, BackupThatCannotBeWrittenLeavesTheLogAlone) {
  const fs::path ro = dir_ / "ro";
  const fs::path full = dir_ / "full";
  fs::create_directories(ro);
  fs::create_directories(full);
  // Random letters compress poorly: the backup of this log cannot fit in
  // what the small file system has left.
  std::mt19937 random(7);
  std::string noisy;
  for (int line = 0; line < 700; ++line) {
    for (int i = 0; i < 63; ++i) noisy.push_back(static_cast<char>('!' + random() % 90));
    noisy.push_back('\n');
  }
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    // The log's directory read-only.
    write_file(ro / "app.log", lines(20));
    write_file(ro / "app_20200101_000000.log.gz", "old");
    write_file(ro / "app_20200102_000000.log.gz", "old");
    if (std::string error = bind_read_only(ro.string()); !error.empty()) return "skip: " + error;
    LogCapture logs;
    if (rotator(10).rotate_log((ro / "app.log").string())) return "read-only: rotated";
    if (read_file(ro / "app.log") != lines(20)) return "read-only: log changed";
    if (entries(ro).size() != 3) return "read-only: a file appeared";
    const auto messages = logs.messages("log_rotator");
    if (messages.size() != 1 || messages[0].find("Read-only file system") == std::string::npos) {
      return "read-only: unexpected log " + (messages.empty() ? "" : messages[0]);
    }
    // A backup that cannot be removed is reported and not counted.
    if (sc::LogRotator().cleanup_old_backups(ro.string(), 1) != 0) return "read-only: counted";
    if (!logs.has("log_rotator", "ERROR Failed to remove backup " +
                                     (ro / "app_20200101_000000.log.gz").string() +
                                     ": Read-only file system")) {
      return "read-only: removal failure not logged";
    }

    // A file system that fills up in the middle of the backup.
    if (std::string error = mount_tmpfs(full.string(), "64k"); !error.empty()) {
      return "skip: " + error;
    }
    write_file(full / "app.log", noisy);
    if (read_file(full / "app.log") != noisy) return "full: log not written";
    if (rotator(10).rotate_log((full / "app.log").string())) return "full: rotated";
    if (read_file(full / "app.log") != noisy) return "full: log changed";
    if (entries(full) != std::set<std::string>{"app.log"}) return "full: partial backup remains";
    if (logs.messages("log_rotator").back().find("No space left on device") == std::string::npos) {
      return "full: unexpected log " + logs.messages("log_rotator").back();
    }
    return "";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(LogRotation, WriterAtTheWorstMomentLosesNothing) {
  if (!kCanPreload) GTEST_SKIP() << "built with a sanitizer";
  // A writer that holds the log in append mode adds a line right after one
  // of the rotator's calls returns.
  struct Case {
    const char* name;
    const char* after;        // the call
    std::string backup_tail;  // after the log's three lines
    std::string log;          // a regular expression
  };
  const Case cases[] = {
      // Emptied and not yet rewritten: the header goes after the line.
      {"right after the truncation", "ftruncate", "", "late\n" + kHeaderPattern},
      // The backup and its directory are synced before the catch-up passes,
      // and the backup once more after the truncation: the first two lines
      // reach the backup, the third the log, before the header.
      {"while the backup is synced", "fsync", "late\nlate\n", "late\n" + kHeaderPattern},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / std::to_string(n++);
    const fs::path log = dir / "app.log";
    write_file(log, lines(3));
    const RunResult run =
        probe({"rotate", log.string(), "2"},
              preloaded({{"OZRIN_HOOK_LOG", log.string()}, {"OZRIN_HOOK_APPEND", c.after}}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("rotated=1\n"), std::string::npos) << run.out << run.err;
    std::set<std::string> files = entries(dir);
    ASSERT_EQ(files.size(), 2U);
    files.erase("app.log");
    EXPECT_EQ(gunzip(read_file(dir / *files.begin())).content, lines(3) + c.backup_tail);
    const std::string left = read_file(log);
    EXPECT_TRUE(std::regex_match(left, std::regex(c.log))) << left;
  }
}

TEST_F(LogRotation, NothingButTheSizeCheckBetweenTheLastReadAndTheTruncation) {
  if (!kCanPreload) GTEST_SKIP() << "built with a sanitizer";
  // Every line appended between the last read of the log and its truncation
  // is lost, so nothing that takes time may stand there: no sync, no
  // compression (which writes to the backup), no allocation or freeing, no
  // logging. A writer appends while the backup is synced, so that a
  // catch-up pass has something to read. Only size checks follow it: the
  // one that ended the passes, and, when the log's lock was taken after
  // it, the one under the lock that a last pass begins with.
  const fs::path log = dir_ / "app.log";
  const fs::path trace = dir_ / "trace";
  write_file(log, lines(20000));
  const RunResult run =
      probe({"rotate", log.string(), "2"}, preloaded({{"OZRIN_HOOK_LOG", log.string()},
                                                      {"OZRIN_HOOK_APPEND", "fsync"},
                                                      {"OZRIN_HOOK_TRACE", trace.string()}}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("rotated=1\n"), std::string::npos) << run.out << run.err;
  ASSERT_TRUE(fs::exists(trace));
  const std::string calls = read_file(trace);
  EXPECT_TRUE(calls == "fstat\n" || calls == "fstat\nfstat\n") << calls;
}

TEST_F(LogRotation, LogThatIsNotARegularFileIsRefusedUnread) {
  // A FIFO would block the open, or hand over a writer's lines and then
  // block; /dev/zero never ends. None may be read, nor a backup made.
  const fs::path fifo = dir_ / "fifo" / "app.log";
  const fs::path fed = dir_ / "fed" / "app.log";
  const fs::path zero = dir_ / "zero" / "app.log";
  for (const fs::path& path : {fifo, fed, zero}) fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  // A writer holds this FIFO with 3000 lines waiting in it.
  const int holder = ::open(fed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const int writer = ::open(fed.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string waiting = lines(3000);
  ASSERT_EQ(::write(writer, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));

  for (const fs::path& log : {fifo, fed, zero}) {
    SCOPED_TRACE(log.string());
    const std::string quoted = ": '" + log.string() + "'\n";
    const std::string error = "ERROR:log_rotator:Failed to count lines in " + log.string() +
                              ": not a regular file" + quoted;
    const RunResult count = probe({"count", log.string()});
    EXPECT_EQ(count.exit_status, 0) << count.err;
    EXPECT_EQ(count.out, "count=0\n");
    EXPECT_EQ(count.err, error);
    // The rotator does not follow a link in the log's place at all.
    const RunResult rotate = probe({"rotate", log.string(), "1"});
    EXPECT_EQ(rotate.exit_status, 0) << rotate.err;
    EXPECT_EQ(rotate.out, "rotated=0\n");
    EXPECT_EQ(rotate.err, log == zero ? "ERROR:log_rotator:Failed to rotate log " + log.string() +
                                            ": is a symbolic link" + quoted
                                      : error);
    EXPECT_EQ(entries(log.parent_path()), std::set<std::string>{"app.log"});
  }
  // Every waiting line is still in the FIFO.
  std::string left(waiting.size() + 1, '\0');
  EXPECT_EQ(::read(holder, left.data(), left.size()), static_cast<ssize_t>(waiting.size()));
  left.resize(waiting.size());
  EXPECT_EQ(left, waiting);
  ::close(writer);
  ::close(holder);
}

TEST_F(LogRotation, LogRemovedWhileItIsOpenedIsRefusedAsRemoved) {
  if (!kCanPreload) GTEST_SKIP() << "built with a sanitizer";
  // Its link count is 0 when the rotator checks it: refused, in words that
  // say so.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(3));
  const RunResult run =
      probe({"rotate", log.string(), "2"},
            preloaded({{"OZRIN_HOOK_LOG", log.string()}, {"OZRIN_HOOK_REMOVE_LOG", "1"}}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "rotated=0\n");
  EXPECT_EQ(run.err, "ERROR:log_rotator:Failed to rotate log " + log.string() +
                         ": removed while it was opened: '" + log.string() + "'\n");
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(LogRotation, AFileOfAPseudoFileSystemIsNoLog) {
  // /proc's files are regular files; reading one may block or take what it
  // reads away from the system (/proc/kmsg). Refused unread, through a link
  // or by its own path.
  const fs::path link = dir_ / "app.log";
  fs::create_symlink("/proc/self/status", link);
  LogCapture logs;
  EXPECT_EQ(sc::LogRotator().count_log_lines(link.string()), 0);
  EXPECT_FALSE(sc::LogRotator(1).rotate_log("/proc/self/status"));
  EXPECT_EQ(recorded(logs),
            "ERROR Failed to count lines in " + link.string() +
                ": on the pseudo file system proc: '" + link.string() + "'\n" +
                "ERROR Failed to rotate log /proc/self/status: on the pseudo file system proc: "
                "'/proc/self/status'\n");
}

TEST_F(LogRotation, ALogWhoseReadBlocksDoesNotHang) {
  // tracefs's trace_pipe: a read waits until the kernel traces something.
  const fs::path tracing = dir_ / "tracing";
  fs::create_directories(tracing);
  const RunResult run = [&] {
    RunOptions options;
    options.args = {"-m",
                    "sh",
                    "-c",
                    "mount -t tracefs nodev \"$1\" || exit 77; exec \"$2\" count \"$1/trace_pipe\"",
                    "sh",
                    tracing.string(),
                    OZRIN_ROTATION_PROBE};
    options.kill_after = std::chrono::seconds(20);
    return run_binary("/usr/bin/unshare", options);
  }();
  if (run.exit_status == 77 ||
      (run.exit_status != 0 && run.signal == 0 && run.err.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "cannot mount tracefs in a private mount namespace: " << run.err;
  }
  EXPECT_EQ(run.signal, 0) << "the count blocked";
  EXPECT_EQ(run.out, "count=0\n");
  EXPECT_EQ(run.err, "ERROR:log_rotator:Failed to count lines in " + tracing.string() +
                         "/trace_pipe: on the pseudo file system tracefs: '" + tracing.string() +
                         "/trace_pipe'\n");
}

TEST_F(LogRotation, LogWhoseFileNameIsNotUtf8IsRefused) {
  // The header names the backup, and a log that is not UTF-8 counts 0 lines
  // for ever: such a name is refused before anything is made. Other bytes in
  // the directory part do not reach the header and do not matter.
  const fs::path latin1 = dir_ / "caf\xe9.log";
  write_file(latin1, lines(3));
  LogCapture logs;
  EXPECT_EQ(rotator(2).count_log_lines(latin1.string()), 3);
  EXPECT_FALSE(rotator(2).rotate_log(latin1.string()));
  EXPECT_EQ(read_file(latin1), lines(3));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"caf\xe9.log"});
  EXPECT_EQ(logs.messages("log_rotator"),
            std::vector<std::string>{"ERROR Failed to rotate log " + latin1.string() +
                                     ": file name not valid UTF-8: '" + latin1.string() + "'"});

  const fs::path in_latin1_dir = dir_ / "d\xe9" / "app.log";
  fs::create_directories(in_latin1_dir.parent_path());
  write_file(in_latin1_dir, lines(3));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rotator(2).rotate_log(in_latin1_dir.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("Log rotated: app_") + kStamp + ".log.gz (3 lines)\n");
  EXPECT_EQ(sc::LogRotator().count_log_lines(in_latin1_dir.string()), 4);
}

TEST_F(LogRotation, RefusesWhatAnotherUserCanPutInTheLogsPlace) {
  // A root rotator in a directory that a service's unprivileged user may
  // write: a link or a second name of a root-only file put in the log's
  // place must be neither copied into a backup nor emptied, and a directory
  // that others may write is refused outright.
  const fs::path root = dir_ / "mnt";
  fs::create_directories(root);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the unprivileged user reaches the staging
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string error = mount_tmpfs(root.string(), "4m"); !error.empty()) return "skip: " + error;
    const fs::path victim = root / "victim";
    const fs::path precious = victim / "precious.db";
    write_file(precious, lines(3000));
    ::chmod(root.c_str(), 0755);
    ::chmod(victim.c_str(), 0700);
    ::chmod(precious.c_str(), 0600);
    const auto plain_log = [](const fs::path& log) {
      write_file(log, lines(3000));
      return std::string();
    };
    const struct Case {
      const char* name;
      mode_t dir_mode;
      std::function<std::string(const fs::path& log)> plant;
      bool refused;
      const char* cause;  // about the log, or about its directory
    } cases[] = {
        {"a link to a root-only file", 0755,
         [&](const fs::path& log) {
           return as_user(kNobody, [&] {
             return ::symlink(precious.c_str(), log.c_str()) == 0 ? "" : "symlink failed";
           });
         },
         true, "is a symbolic link"},
        {"a second name of a root-only file", 0755,
         [&](const fs::path& log) {
           return ::link(precious.c_str(), log.c_str()) == 0 ? "" : "link failed";
         },
         true, "has more than one hard link"},
        {"a directory its group may write", 0775, plain_log, true,
         "directory writable by its group or others, not sticky"},
        {"a directory anyone may write", 0777, plain_log, true,
         "directory writable by its group or others, not sticky"},
        {"a sticky directory anyone may write", 01777, plain_log, false, ""},
        {"the service's own directory", 0755, plain_log, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
      const fs::path dir = root / std::to_string(n++);
      const fs::path log = dir / "app.log";
      fs::create_directory(dir);
      if (::chown(dir.c_str(), kNobody, kNobody) != 0 || ::chmod(dir.c_str(), c.dir_mode) != 0) {
        return "cannot stage " + dir.string();
      }
      if (std::string error = c.plant(log); !error.empty()) return c.name + (": " + error);
      const std::set<std::string> before = entries(dir);
      const std::string content = read_file(log);
      LogCapture logs;
      testing::internal::CaptureStdout();
      const bool rotated = rotator(2000).rotate_log(log.string());
      testing::internal::GetCapturedStdout();
      const std::string what = std::string(c.name) + ": ";
      if (!c.refused) {
        if (!rotated || entries(dir).size() != 2) return what + "not rotated " + recorded(logs);
        continue;
      }
      if (rotated) return what + "rotated";
      if (read_file(precious) != lines(3000)) return what + "the root-only file changed";
      if (read_file(log) != content || entries(dir) != before) return what + "files changed";
      const std::string about = c.dir_mode == 0755 ? log.string() : dir.string();
      const std::string expected = "ERROR Failed to rotate log " + log.string() + ": " + c.cause +
                                   ": '" + about + "'\n";
      if (recorded(logs) != expected) return what + "recorded " + recorded(logs);
    }
    return "";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(LogRotation, OtherUsersFilesDoNotDecideThePruning) {
  // Root has six backups of app.log, one an hour; another user adds five
  // files named as backups from 2099. Where that user may write (a sticky
  // directory anyone may write, or the user's own directory), root's
  // seventh rotation keeps root's five newest and leaves the other user's
  // files alone; where only root may write, every backup is pooled.
  const fs::path root = dir_ / "mnt";
  fs::create_directories(root);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string error = mount_tmpfs(root.string(), "4m"); !error.empty())
      return "skip: " + error;
    ::chmod(root.c_str(), 0755);
    const struct Case {
      const char* name;
      mode_t mode;
      uid_t owner;
      bool shared;
    } cases[] = {
        {"a sticky directory anyone may write", 01777, 0, true},
        {"the other user's directory", 0755, kNobody, true},
        {"root's own directory", 0755, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + ": ";
      const fs::path dir = root / std::to_string(n++);
      fs::create_directory(dir);
      if (::chown(dir.c_str(), c.owner, c.owner) != 0 || ::chmod(dir.c_str(), c.mode) != 0) {
        return what + "cannot stage";
      }
      for (int hour = 1; hour <= 6; ++hour) {
        write_file(dir / ("app_20250314_0" + std::to_string(hour) + "0000.log.gz"), "old");
      }
      std::set<std::string> theirs;
      for (int second = 50; second <= 54; ++second) {
        const std::string name = "zz_20991231_2359" + std::to_string(second) + ".log.gz";
        theirs.insert(name);
        if (c.shared) {
          const std::string made = as_user(kNobody, [&] {
            return ::close(::creat((dir / name).c_str(), 0644)) == 0 ? "" : "creat failed";
          });
          if (!made.empty()) return what + made;
        } else {
          // Only root can put them there; whoever owns them, they are pooled.
          write_file(dir / name, "planted");
          if (::chown((dir / name).c_str(), kNobody, kNobody) != 0) return what + "chown failed";
        }
      }
      write_file(dir / "app.log", lines(6));
      testing::internal::CaptureStdout();
      (void)sc::detail::setup_log_rotation(
          (dir / "app.log").string(), 5,
          {[] { return local_time(2025, 3, 14, 7, 0, 0); }, nullptr, nullptr});
      testing::internal::GetCapturedStdout();
      std::set<std::string> expected{"app.log"};
      if (c.shared) {
        for (int hour = 3; hour <= 7; ++hour) {
          expected.insert("app_20250314_0" + std::to_string(hour) + "0000.log.gz");
        }
        expected.insert(theirs.begin(), theirs.end());
      } else {
        expected.insert("app_20250314_070000.log.gz");
        expected.insert(theirs.begin(), theirs.end());
        expected.erase("zz_20991231_235950.log.gz");
      }
      const std::set<std::string> left = entries(dir);
      if (left != expected) {
        std::string listing;
        for (const std::string& name : left) listing += " " + name;
        return what + "left" + listing;
      }
    }
    return "";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(LogRotation, BackupHasTheLogsPermissionsAndGroup) {
  // A backup holds the log's lines: it is readable by no one who could not
  // read the log. The umask here (022) would make a new file 0644.
  const fs::path root = dir_ / "mnt";
  fs::create_directories(root);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string error = mount_tmpfs(root.string(), "4m"); !error.empty()) return "skip: " + error;
    ::chmod(root.c_str(), 0755);
    const struct Case {
      const char* name;
      mode_t log_mode;
      gid_t log_group;
      bool rotated_by_the_user;  // else by root
      mode_t backup_mode;
      gid_t backup_group;
    } cases[] = {
        {"a private log", 0600, 0, false, 0600, 0},
        {"a log its group may read", 0640, kNobody, false, 0640, kNobody},
        {"a log anyone may read", 0644, 0, false, 0644, 0},
        // The user may not give a backup the root group: that group gets nothing.
        {"a rotator that may not give the log's group", 0640, 0, true, 0600, kNobody},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + ": ";
      const fs::path dir = root / std::to_string(n++);
      const fs::path log = dir / "app.log";
      write_file(log, lines(3));
      if (::chown(dir.c_str(), kNobody, kNobody) != 0 ||
          ::chown(log.c_str(), kNobody, c.log_group) != 0 || ::chmod(log.c_str(), c.log_mode) != 0) {
        return what + "cannot stage";
      }
      const auto rotate = [&]() -> std::string {
        testing::internal::CaptureStdout();
        const bool rotated = rotator(2).rotate_log(log.string());
        testing::internal::GetCapturedStdout();
        return rotated ? "" : "not rotated";
      };
      if (std::string error = c.rotated_by_the_user ? as_user(kNobody, rotate) : rotate();
          !error.empty()) {
        return what + error;
      }
      struct stat st {};
      if (::stat((dir / (std::string("app_") + kStamp + ".log.gz")).c_str(), &st) != 0) {
        return what + "no backup";
      }
      if ((st.st_mode & 07777) != c.backup_mode || st.st_gid != c.backup_group) {
        return what + "mode " + std::to_string(st.st_mode & 07777) + " group " +
               std::to_string(st.st_gid);
      }
    }
    return "";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(LogRotation, FileSizeLimitFailsTheRotationWhileTheLogIsWhole) {
  // A service's file-size limit, its signal ignored, that the finished
  // backup would pass by a few bytes: the space for the backup's end is
  // reserved before the log is emptied, so it is that reservation that fails.
  const std::string old = lines(5000);
  const fs::path trial = dir_ / "trial" / "app.log";
  write_file(trial, old);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rotator(2000).rotate_log(trial.string()));
  testing::internal::GetCapturedStdout();
  const auto size = fs::file_size(trial.parent_path() / (std::string("app_") + kStamp + ".log.gz"));

  const fs::path log = dir_ / "app.log";
  write_file(log, old);
  const std::string outcome = run_in_child([&]() -> std::string {
    const rlimit limit{size - 5, size - 5};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    std::signal(SIGXFSZ, SIG_IGN);
    LogCapture logs;
    if (rotator(2000).rotate_log(log.string())) return "rotated";
    if (recorded(logs).find("File too large") == std::string::npos) return recorded(logs);
    return "";
  });
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(read_file(log) == old) << "the log changed";
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"app.log", "trial"}));
}

TEST_F(LogRotation, BackupThatFailsAfterTheTruncationPutsItsLinesBack) {
  if (!kCanPreload) GTEST_SKIP() << "built with a sanitizer";
  // A disk that fails every write to the backup once the log is emptied: the
  // lines caught up in memory go back into the log, and the backup keeps
  // what reached it before; nothing is lost, and the result is false.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(3));
  const RunResult run = probe(
      {"rotate", log.string(), "2"},
      preloaded({{"OZRIN_HOOK_LOG", log.string()},
                 {"OZRIN_HOOK_APPEND", "fsync"},
                 {"OZRIN_HOOK_EIO_AFTER_TRUNCATE", "1"}}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "rotated=0\n");
  EXPECT_NE(run.err.find("Input/output error"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("appended to the log again"), std::string::npos) << run.err;
  std::set<std::string> files = entries(dir_);
  ASSERT_EQ(files.size(), 2U);
  files.erase("app.log");
  // Written while the backup and its directory were synced: caught up.
  EXPECT_EQ(read_file(log), "late\nlate\n");
  EXPECT_EQ(gunzip(read_file(dir_ / *files.begin())).content, lines(3));
}

TEST_F(LogRotation, RotationsInOneDirectoryTakeTurns) {
  // Another rotation holds the directory's lock: this one waits briefly and
  // gives up; one that gets the lock counts the log anew.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(10));
  const int holder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  LogCapture logs;
  EXPECT_FALSE(rotator(5).rotate_log(log.string()));
  EXPECT_EQ(recorded(logs), "ERROR Failed to rotate log " + log.string() +
                                ": another rotation in this directory is running: '" +
                                dir_.string() + "'\n");
  EXPECT_EQ(read_file(log), lines(10));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});

  // The other rotation empties the log and lets go while this one waits.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_file(log, lines(3));
    ::flock(holder, LOCK_UN);
  });
  EXPECT_FALSE(rotator(5).rotate_log(log.string()));
  other.join();
  ::close(holder);
  EXPECT_EQ(read_file(log), lines(3));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});
  EXPECT_EQ(logs.messages("log_rotator").size(), 1U);
}

TEST_F(LogRotation, AWriterThatLocksItsAppendsWaitsOnlyForTheTruncation) {
  // Such a writer takes the log's flock for each append. During the copy
  // and its catch-up passes the log is not locked; from the last catch-up
  // pass to the truncation it is, and an append that waited for it lands
  // in the emptied log, before the header: nothing is lost.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(10));
  // Whether it got the lock and appended `text`.
  const auto locked_append = [&](const std::string& text, bool wait) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const bool appended =
        ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return appended;
  };
  bool during_copy = false;
  bool during_truncation = true;
  bool after_truncation = false;
  std::thread waiting;
  sc::detail::RotationEnvironment environment{
      [] { return kRotatedAt; },
      [&](int pass) {
        if (pass == 1) during_copy = locked_append("during the copy\n", false);
      },
      [&] {
        during_truncation = locked_append("never\n", false);
        waiting =
            std::thread([&] { after_truncation = locked_append("after the truncation\n", true); });
        // Time for the writer to block on the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }};
  sc::LogRotator locked(5, std::move(environment));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(locked.rotate_log(log.string()));
  testing::internal::GetCapturedStdout();
  waiting.join();
  EXPECT_TRUE(during_copy) << "the log was locked during the copy";
  EXPECT_FALSE(during_truncation) << "the log was not locked for the truncation";
  EXPECT_TRUE(after_truncation);
  EXPECT_EQ(gunzip(read_file(dir_ / (std::string("app_") + kStamp + ".log.gz"))).content,
            lines(10) + "during the copy\n");
  // Before the header or after it, as the writer wakes.
  EXPECT_NE(read_file(log).find("after the truncation\n"), std::string::npos) << read_file(log);
}

TEST_F(LogRotation, LogEmptiedByAnotherDuringTheCopyIsLeftAlone) {
  // Emptying it again would destroy what was written since.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(10));
  LogCapture logs;
  const auto empty_it = [&](int pass) {
    if (pass == 1) write_file(log, "x\n");
  };
  EXPECT_FALSE(rotator(5, empty_it).rotate_log(log.string()));
  EXPECT_EQ(read_file(log), "x\n");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"app.log"});
  EXPECT_EQ(recorded(logs), "ERROR Failed to rotate log " + log.string() +
                                ": shrank during the copy; left as it is: '" + log.string() +
                                "'\n");
}

TEST_F(LogRotation, BackupJustWrittenIsKeptWhenTheClockWentBack) {
  // Five backups from 02:10 to 02:50; then the clock goes back an hour (the
  // end of summer time, or a step) and the log rotates at 02:05. The new
  // backup ranks below the five, but the log's header names it.
  const fs::path log = dir_ / "app.log";
  for (int minute = 10; minute <= 50; minute += 10) {
    write_file(dir_ / ("app_20251026_02" + std::to_string(minute) + "00.log.gz"), "old");
  }
  write_file(log, lines(6));
  testing::internal::CaptureStdout();
  (void)sc::detail::setup_log_rotation(
      log.string(), 5, {[] { return local_time(2025, 10, 26, 2, 5, 0); }, nullptr, nullptr});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Log rotated: app_20251026_020500.log.gz (6 lines)\n");
  EXPECT_EQ(entries(dir_),
            (std::set<std::string>{"app.log", "app_20251026_020500.log.gz",
                                   "app_20251026_022000.log.gz", "app_20251026_023000.log.gz",
                                   "app_20251026_024000.log.gz", "app_20251026_025000.log.gz"}));
  EXPECT_NE(read_file(log).find("backed up to: app_20251026_020500.log.gz\n"), std::string::npos);
}

TEST_F(LogRotation, StampsCoverTheYearsUpTo9999AndNoOthers) {
  // A stamp has four digits of year and backups are ranked by comparing
  // stamps as text: past 2262 (where a nanosecond clock wraps) the stamps
  // still tell the time; outside 1970..9999 nothing is rotated.
  struct Case {
    sc::detail::Instant at;
    const char* backup;  // nullptr: refused
    const char* header;
  };
  const Case cases[] = {
      {local_time(2262, 4, 12, 0, 0, 0), "app_22620412_000000.log.gz", "2262-04-12T00:00:00"},
      {local_time(9999, 12, 31, 23, 59, 58, 999999), "app_99991231_235958.log.gz",
       "9999-12-31T23:59:58.999999"},
      {local_time(10000, 1, 1, 0, 0, 0), nullptr, ""},
      {sc::detail::Instant{std::int64_t{-2} * 86400, 0}, nullptr, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup ? c.backup : "refused");
    const fs::path dir = dir_ / std::to_string(n++);
    const fs::path log = dir / "app.log";
    write_file(log, lines(3));
    LogCapture logs;
    sc::LogRotator pinned(2, {[&] { return c.at; }, nullptr, nullptr});
    testing::internal::CaptureStdout();
    const bool rotated = pinned.rotate_log(log.string());
    testing::internal::GetCapturedStdout();
    if (c.backup == nullptr) {
      EXPECT_FALSE(rotated);
      EXPECT_EQ(entries(dir), std::set<std::string>{"app.log"});
      EXPECT_EQ(read_file(log), lines(3));
      EXPECT_NE(recorded(logs).find("ERROR Failed to rotate log " + log.string() +
                                    ": time outside the years 1970 to 9999"),
                std::string::npos)
          << recorded(logs);
      continue;
    }
    EXPECT_TRUE(rotated) << recorded(logs);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"app.log", c.backup}));
    EXPECT_EQ(read_file(log).rfind(std::string("# Log rotated at ") + c.header + "\n", 0), 0U)
        << read_file(log);
  }
}

TEST_F(LogRotation, RotatesWithoutProc) {
  // Without /proc the log is opened by its path a second time and checked
  // to be the same file.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(3));
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string error = mount_tmpfs("/proc", "64k"); !error.empty()) return "skip: " + error;
    testing::internal::CaptureStdout();
    const bool rotated = rotator(2).rotate_log(log.string());
    testing::internal::GetCapturedStdout();
    return rotated ? "" : "not rotated";
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(gunzip(read_file(dir_ / (std::string("app_") + kStamp + ".log.gz"))).content, lines(3));
  EXPECT_EQ(sc::LogRotator().count_log_lines(log.string()), 4);
}

TEST_F(LogRotation, AFailedRotationLeavesNoBackupAndPrunesNothing) {
  // A step after the backup's creation fails, here the one that gives it the
  // log's mode (refused, as a filter or a file system may): the new file
  // goes with the failure, and setup_log_rotation prunes nothing after it.
  // Six real backups outlive any number of such failures.
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(20));
  std::set<std::string> expected{"app.log"};
  for (int day = 1; day <= 6; ++day) {
    const std::string name = "app_2025010" + std::to_string(day) + "_000000.log.gz";
    write_file(dir_ / name, "old");
    expected.insert(name);
  }
  const std::string outcome = run_in_child([&]() -> std::string {
    static constexpr long kFchmod[] = {SYS_fchmod};
    if (std::string error = install_syscall_filter(kFchmod, refuse_with(EIO)); !error.empty()) {
      return error;
    }
    LogCapture logs;
    for (int attempt = 0; attempt < 6; ++attempt) {
      const sc::detail::Instant at{kRotatedAt.seconds + attempt, 0};
      (void)sc::detail::setup_log_rotation(log.string(), 10,
                                           {[at] { return at; }, nullptr, nullptr});
    }
    const std::string text = recorded(logs);
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = text.find("Input/output error", at)) != std::string::npos;
         ++at) {
      ++failures;
    }
    return failures == 6 ? "" : "unexpected records:\n" + text;
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(entries(dir_), expected);
  EXPECT_EQ(read_file(log), lines(20));
}

TEST_F(LogRotation, AGroupThatTheUserNamespaceDoesNotMapGetsNoAccess) {
  // Root of a user namespace that maps root alone cannot give the backup a
  // log's group that the namespace does not map: the kernel answers EINVAL
  // where another user gets EPERM. The backup keeps root's group, which gets
  // nothing; the rotation goes on.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the log a group that the namespace leaves unmapped";
  }
  const fs::path log = dir_ / "app.log";
  write_file(log, lines(3));
  ASSERT_EQ(::chown(log.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  const std::string outcome = run_in_child([&]() -> std::string {
    if (std::string error = enter_user_namespace(); !error.empty()) return error;
    LogCapture logs;
    testing::internal::CaptureStdout();
    const bool rotated = rotator(2).rotate_log(log.string());
    testing::internal::GetCapturedStdout();
    return rotated ? "" : "not rotated: " + recorded(logs);
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  ASSERT_EQ(outcome, "");
  const fs::path backup = dir_ / (std::string("app_") + kStamp + ".log.gz");
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_gid, 0U);
  EXPECT_EQ(gunzip(read_file(backup)).content, lines(3));
}

TEST_F(LogRotation, RotatesAndPrunesUnderTheFiltersOfAHardenedUnit) {
  // A log of the caller's own user and group: its backup has the log's group
  // from its creation, so no privileged call is made (nor refused, which
  // would clear the group's bits) and a 0644 log gets a 0644 backup.
  int n = 0;
  for (const UnitFilter& filter : unit_filters()) {
    SCOPED_TRACE(filter.name);
    const fs::path dir = dir_ / std::to_string(n++);
    const fs::path pruned = dir / "pruned";
    write_file(dir / "app.log", lines(3));
    ASSERT_EQ(::chmod((dir / "app.log").c_str(), 0644), 0);
    write_file(pruned / "app.log", lines(3));
    std::set<std::string> expected{"app.log", std::string("app_") + kStamp + ".log.gz"};
    for (int day = 1; day <= 5; ++day) {
      const std::string name = "app_2025010" + std::to_string(day) + "_000000.log.gz";
      write_file(pruned / name, "old");
      if (day > 1) expected.insert(name);
    }
    const std::string outcome = run_in_child([&]() -> std::string {
      if (std::string error = install_unit_filter(filter); !error.empty()) return error;
      LogCapture logs;
      testing::internal::CaptureStdout();
      const bool rotated = rotator(2).rotate_log((dir / "app.log").string());
      (void)sc::detail::setup_log_rotation((pruned / "app.log").string(), 2,
                                           {[] { return kRotatedAt; }, nullptr, nullptr});
      testing::internal::GetCapturedStdout();
      return rotated ? "" : "not rotated: " + recorded(logs);
    });
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "");
    const fs::path backup = dir / (std::string("app_") + kStamp + ".log.gz");
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    struct stat log_status {};
    ASSERT_EQ(::stat((dir / "app.log").c_str(), &log_status), 0);
    EXPECT_EQ(st.st_gid, log_status.st_gid);
    EXPECT_EQ(gunzip(read_file(backup)).content, lines(3));
    EXPECT_EQ(entries(pruned), expected);
  }
}
