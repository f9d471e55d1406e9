// The command runner in a service with threads, child subreaping and forked
// workers. Each test stages its caller in a forked child, so that the test
// process keeps its signal handlers, its subreaper flag and its threads as
// they were; being forked, these stay out of the ThreadSanitizer build
// (tests/threads holds what runs there).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/interrupt.hpp"

namespace sc = sysinfo_collector;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a forked child and returns its exit status (or 128 + the
// ending signal).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `file` exists; false after a generous minute.
bool wait_for(const fs::path& file) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool gone(pid_t pid) {
  for (int i = 0; i < 2400; ++i) {  // up to 60 s: generous under load
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A program that says it runs (its pid, in `started`) and answers `answer`
// once `release` exists.
std::string held_program(const TempDir& dir, std::string_view name, const fs::path& started,
                         const fs::path& release, std::string_view answer) {
  return dir
      .script(name, "echo $$ > " + started.string() + ".new; mv " + started.string() + ".new " +
                        started.string() + "\nwhile [ ! -e " + release.string() +
                        " ]; do sleep 0.01; done\necho " + std::string(answer))
      .string();
}

}  // namespace

// A terminating signal to a caller with programs running in several threads
// ends every one of them, not only the last one started.
TEST(ShellExecThreads, TerminationEndsTheProgramOfEveryThread) {
  TempDir dir;
  constexpr int kThreads = 3;
  const fs::path never = dir.path() / "never";
  std::vector<std::string> programs;
  std::vector<fs::path> started;
  for (int t = 0; t < kThreads; ++t) {
    started.push_back(dir.path() / ("started-" + std::to_string(t)));
    programs.push_back(held_program(dir, "hold-" + std::to_string(t), started.back(), never, "x"));
  }
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    sc::install_interrupt_handler();
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        sc::shell_exec(programs[t], 120);
      });
    }
    for (auto& thread : threads) thread.join();
    ::_exit(0);
  }
  for (const fs::path& file : started) EXPECT_TRUE(wait_for(file)) << file;
  ::kill(caller, SIGTERM);
  int status = 0;
  ::waitpid(caller, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  for (const fs::path& file : started) {
    const pid_t program = read_pid(file);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(gone(program)) << file;
    ::kill(-program, SIGKILL);
  }
}

// Two calls of a child subreaper in two threads: the first call's sweep
// passes over the program that the second call has running.
TEST(ShellExecThreads, SubreaperCallsSpareEachOthersPrograms) {
  TempDir dir;
  const fs::path first_started = dir.path() / "first";
  const fs::path second_started = dir.path() / "second";
  const fs::path release = dir.path() / "release";
  // The first program ends once the second runs; the second, once the first
  // call has returned (and swept).
  const std::string first = held_program(dir, "first", first_started, second_started, "first");
  const std::string second = held_program(dir, "second", second_started, release, "second");
  const int outcome = in_child([&] {
    if (!sc::become_child_subreaper()) return 10;
    sc::CommandResult second_result;
    std::thread other([&] {
      if (wait_for(first_started)) second_result = sc::shell_exec(second, 120);
    });
    const sc::CommandResult first_result = sc::shell_exec(first, 120);
    write_file(release, "");
    other.join();
    if (first_result != sc::CommandResult{0, "first"}) return 11;
    return second_result == sc::CommandResult{0, "second"} ? 0 : 12;
  });
  EXPECT_EQ(outcome, 0);
}

// A worker forked while another thread runs a program owns none of it: the
// worker's death by SIGTERM leaves the parent's program running.
TEST(ShellExecThreads, ForkedWorkerEndsNoneOfTheParentsPrograms) {
  TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path release = dir.path() / "release";
  const std::string program = held_program(dir, "held", started, release, "done");
  const int outcome = in_child([&] {
    sc::install_interrupt_handler();
    sc::CommandResult result;
    std::thread runner([&] { result = sc::shell_exec(program, 120); });
    const bool running = wait_for(started);
    const pid_t worker = ::fork();
    if (worker == 0) {
      for (;;) ::pause();
    }
    ::kill(worker, SIGTERM);
    int status = 0;
    ::waitpid(worker, &status, 0);
    write_file(release, "");
    runner.join();
    if (!running || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return 10;
    return result == sc::CommandResult{0, "done"} ? 0 : 11;
  });
  EXPECT_EQ(outcome, 0);
}
