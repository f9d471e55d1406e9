// The command runner called from several threads of one process at once,
// released together at a barrier. (Callers that fork, subreap or die by a
// signal are in unit/process_threads_test.cpp: ThreadSanitizer handles
// forked children poorly.)

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "sysinfo_collector/detail/running_program.hpp"
#include "sysinfo_collector/runner.hpp"

namespace sc = sysinfo_collector;

// Each call gets its own program's answer, whatever the others run.
TEST(RunnerThreads, EveryCallGetsItsOwnProgramsAnswer) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 25;
  std::vector<std::vector<sc::CommandResult>> results(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRuns; ++i) {
        results[t].push_back(
            sc::shell_exec(std::vector<std::string>{"printf", std::to_string(t * kRuns + i)}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(results[t][i], (sc::CommandResult{0, std::to_string(t * kRuns + i)}));
    }
  }
}

// More calls at once than the table of running programs has places: the
// calls beyond take turns, and every one is answered.
TEST(RunnerThreads, CallsBeyondTheTablesPlacesTakeTurns) {
  constexpr int kThreads = static_cast<int>(sc::detail::kProgramSlots) + 4;
  std::vector<sc::CommandResult> results(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = sc::shell_exec(std::vector<std::string>{"sh", "-c", "sleep 0.2; echo $0", "x"});
    });
  }
  for (auto& thread : threads) thread.join();
  for (const sc::CommandResult& result : results) EXPECT_EQ(result, (sc::CommandResult{0, "x"}));
}
