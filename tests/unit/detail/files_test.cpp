#include "sysinfo_collector/detail/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/interrupt.hpp"

namespace detail = sysinfo_collector::detail;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The lines of `text` by the reference rules: normalize_newlines, then a cut
// at every LF; a last line without a line end counts, an empty one does not.
std::vector<std::string> reference_lines(const std::string& text) {
  std::istringstream unified(detail::normalize_newlines(text));
  std::vector<std::string> lines;
  for (std::string line; std::getline(unified, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> scanned_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  detail::scan_lines(path, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

}  // namespace

TEST(UniqueFd, ClosesOnceOnEveryWayOut) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    detail::UniqueFd fd(raw);
    detail::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.get(), raw);
    detail::UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    detail::UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_TRUE(is_open(raw));  // released: the caller owns it again

  detail::UniqueFd fd(raw);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  fd.reset(other);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(fd.close(), 0);  // nothing left to close
}

// scan_lines streams in chunks; the whole-text rules of normalize_newlines
// are the reference it must agree with, a CR LF cut by a chunk end included.
TEST(ScanLines, AgreesWithTheWholeTextLineEnds) {
  const std::string pad(8191, 'x');  // the next byte is the last of the first chunk
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"LF", "a\nb\n"},
      {"CR LF", "a\r\nb\r\n"},
      {"lone CR", "a\rb\r"},
      {"CR CR LF", "a\r\r\nb"},
      {"LF CR", "a\n\rb"},
      {"no last line end", "a\nb"},
      {"empty lines", "\n\n\r\n\r"},
      {"empty", ""},
      {"CR LF across the chunk end", pad + "\r\nnext\n"},
      {"lone CR at the chunk end", pad + "\rnext"},
      {"LF at the chunk end", pad + "\n\nnext"},
      {"non-ASCII", "caf\xc3\xa9\r\n\xe4\xb8\xad\n"},
  };
  TempDir dir;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("lines", text);
    EXPECT_EQ(scanned_lines(path), reference_lines(text));
    // The whole-file reader gives the same text the lines come from.
    EXPECT_EQ(detail::read_text_file(path), detail::normalize_newlines(text));
  }
}

TEST(ScanLines, StopsWhenTheVisitorSaysSoAndNeverReadsFurther) {
  TempDir dir;
  const auto path = dir.write("lines", "first\nsecond\n\xff\n");
  std::vector<std::string> seen;
  detail::scan_lines(path, [&](std::string_view line) {
    seen.emplace_back(line);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_THROW((void)scanned_lines(path), std::runtime_error);  // the invalid line, read on
}

// Kernel and release files that never open (a FIFO without a writer) or
// never end (a device) fail at once, as an unreadable file does.
TEST(ReadFiles, FailuresNameTheFileAndTheCause) {
  TempDir dir;
  const auto invalid = dir.write("invalid", "ok\n\xc0\xaf\n");
  const auto big = dir.write("big", std::string(20000, 'x'));
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* cause;
  } cases[] = {
      {"directory", dir.path(), "is a directory"},
      {"missing", dir.path() / "absent", "No such file or directory"},
      {"invalid UTF-8", invalid, "invalid UTF-8 text"},
      {"FIFO without a writer", fifo, "not a regular file"},
      {"link to /dev/zero", dir.path() / "zero", "not a regular file"},
      {"larger than the bound", big, "larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool whole : {true, false}) {
      try {
        if (whole) {
          (void)detail::read_text_file(c.path, 16384);
        } else {
          detail::scan_lines(
              c.path, [](std::string_view) { return true; }, 16384);
        }
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(c.cause) + ": '" + c.path.string() + "'");
      }
    }
  }
}

TEST(ReadFiles, RegularOnlyRefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  EXPECT_EQ(detail::read_file_bytes(fifo, bytes, /*regular_only=*/true), "not a regular file");
  EXPECT_EQ(detail::read_file_bytes(dir.path(), bytes, /*regular_only=*/true), "is a directory");
  EXPECT_TRUE(bytes.empty());
}

TEST(PathExists, FollowsLinks) {
  TempDir dir;
  const auto file = dir.write("file", "x");
  std::filesystem::create_symlink(file, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "absent", dir.path() / "dangling");
  EXPECT_TRUE(detail::path_exists(file));
  EXPECT_TRUE(detail::path_exists(dir.path() / "link"));
  EXPECT_FALSE(detail::path_exists(dir.path() / "dangling"));
  EXPECT_FALSE(detail::path_exists(dir.path() / "absent"));
}

// The console interrupt that breaks a blocked open ends the read as the
// interrupt ends every other wait: with Interrupted, not as a read failure.
// A FIFO without a writer blocks the open of a reader that accepts any file.
TEST(ReadFiles, InterruptDuringABlockedOpenThrowsInterrupted) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sysinfo_collector::install_interrupt_handler();
    (void)!::write(ready[1], "r", 1);
    int status = 3;
    try {
      std::string bytes;
      const auto failure = detail::read_file_bytes(fifo, bytes);
      status = failure ? 1 : 2;  // 1: taken as a read failure; 2: read
    } catch (const sysinfo_collector::Interrupted&) {
      status = 0;
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Interrupts until the child ends: one that lands before the open is
  // recorded, and the next one breaks the open.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    ::kill(child, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = ::waitpid(child, &status, WNOHANG);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the interrupt did not end the blocked open";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
