// The built program end to end, with a configuration in its working directory.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/version.hpp"

namespace {

const std::string kBanner = std::string("ozrin ") + sysinfo_collector::VERSION;

}  // namespace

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
  EXPECT_EQ(head, (std::vector<std::string>{kBanner, "", "=== System Information ===",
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
  EXPECT_EQ(lines_of(result.out).at(0), kBanner);
  EXPECT_EQ(lines_of(result.out).at(3), "Release: ");
}

namespace {

struct Finished {
  int status = -1;  // the exit status, or -1 when a signal ended it
  std::string err;
};

// Runs ozrin in `dir` after `setup` has arranged its standard output in the
// child; standard error is captured.
Finished run_with_stdout(const TempDir& dir, void (*setup)()) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);  // safety net, kept across exec
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::setenv("HOME", dir.path().c_str(), 1);
    setup();
    ::execl(OZRIN_BINARY, OZRIN_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  Finished finished;
  char buffer[4096];
  for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
    finished.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

}  // namespace

// A report that could not be written is no completed run: status 1 and the
// reason on standard error.
TEST(OzrinCli, FailedStandardOutputEndsWithStatusOne) {
  struct Case {
    const char* name;
    void (*setup)();
    const char* err;
  };
  const Case cases[] = {
      {"full disk", [] { ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); },
       "ozrin: cannot write to standard output: No space left on device\n"},
      {"closed", [] { ::close(STDOUT_FILENO); },
       "ozrin: cannot write to standard output: Bad file descriptor\n"},
      {"standard input and output closed",
       [] {
         ::close(STDIN_FILENO);
         ::close(STDOUT_FILENO);
       },
       "ozrin: cannot write to standard output: Bad file descriptor\n"},
      {"reader gone, SIGPIPE ignored",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) ::_exit(125);
         ::close(fds[0]);
         ::dup2(fds[1], STDOUT_FILENO);
         ::signal(SIGPIPE, SIG_IGN);
       },
       "ozrin: cannot write to standard output: Broken pipe\n"},
  };
  TempDir dir;
  dir.write("ozrin.conf", kOnlyTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = run_with_stdout(dir, c.setup);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, c.err);
  }
}
