// The command runner in a service with threads, child subreaping and forked
// workers. Each test stages its caller in a forked child, so that the test
// process keeps its signal handlers, its subreaper flag and its threads as
// they were; being forked, these stay out of the ThreadSanitizer build
// (tests/threads holds what runs there).

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "sysinfo_collector/log.hpp"

namespace sc = sysinfo_collector;
namespace fs = std::filesystem;

namespace {

// Waits until `file` exists; false after a generous minute.
bool wait_for(const fs::path& file) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool readable(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&poll_fd, 1, 0) == 1;
}

// A program that says it runs (its pid, in `started`) and answers `answer`
// once `release` exists.
std::string held_program(const TempDir& dir, std::string_view name, const fs::path& started,
                         const fs::path& release, std::string_view answer) {
  return dir
      .script(name, "echo $$ > " + started.string() + ".new; mv " + started.string() +
                        ".new " + started.string() + "\nwhile [ ! -e " + release.string() +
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

// A forked worker has an interrupt pipe of its own: its interrupt leaves
// nothing in the parent's, and its clear_interrupt takes nothing from it.
TEST(ShellExecThreads, ForkedWorkersInterruptStaysInTheWorker) {
  const int outcome = in_child([] {
    ::signal(SIGINT, SIG_DFL);  // as an interactive caller has it
    sc::install_interrupt_handler();
    const int fd = sc::interrupt_fd();
    const pid_t interrupted = ::fork();
    if (interrupted == 0) {
      // Interrupted, and gone without clearing it, as a worker may.
      ::raise(SIGINT);
      ::_exit(sc::interrupt_requested() && readable(sc::interrupt_fd()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(interrupted, &status, 0);
    if (status != 0) return 10;
    if (sc::interrupt_requested() || readable(fd)) return 11;

    ::raise(SIGINT);
    const pid_t clearing = ::fork();
    if (clearing == 0) {
      // Forked with the interrupt recorded: it is the worker's too.
      const bool inherited = readable(sc::interrupt_fd());
      sc::clear_interrupt();
      ::_exit(inherited ? 0 : 1);
    }
    ::waitpid(clearing, &status, 0);
    if (status != 0) return 12;
    const bool kept = sc::interrupt_requested() && readable(fd);
    sc::clear_interrupt();
    return kept ? 0 : 13;
  });
  EXPECT_EQ(outcome, 0);
}

// The loggers in a child forked while another thread of the parent logs:
// the child's own first record must not wait for a lock that the other
// thread held at the fork.
TEST(ShellExecThreads, LoggersWorkInAChildForkedWhileAnotherThreadLogs) {
  const int outcome = in_child([] {
    sc::log::set_sink([](const sc::log::Record&) {});
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        sc::log::get_logger("fork.busy." + std::to_string(i % 4096)).error("busy");
      }
    });
    int result = 0;
    for (int n = 0; n < 100 && result == 0; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        sc::log::get_logger("fork.child." + std::to_string(n)).error("in the child");
        ::_exit(0);
      }
      // A child that is still there after 20 s waits for a lock for ever.
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 2000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        result = 10;
      } else if (status != 0) {
        result = 11;
      }
    }
    stop = true;
    busy.join();
    return result;
  });
  EXPECT_EQ(outcome, 0);
}
