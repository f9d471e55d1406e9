#include <fcntl.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_system.hpp"
#include "support/log_capture.hpp"
#include "support/mount_namespace.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/detail/runner_scope.hpp"
#include "sysinfo_collector/interrupt.hpp"

namespace sc = sysinfo_collector;
using std::chrono::steady_clock;

namespace {

std::string sh(const TempDir& dir, std::string_view name, std::string_view body) {
  return dir.script(name, body).string();
}

}  // namespace

TEST(Command, TextSplitsAtRunsOfWhiteSpaceWithoutShellSyntax) {
  EXPECT_EQ(sc::Command("uname -r").argv(), (std::vector<std::string>{"uname", "-r"}));
  EXPECT_EQ(sc::Command("  uname \t\n -r  ").argv(), (std::vector<std::string>{"uname", "-r"}));
  EXPECT_EQ(sc::Command("echo 'a b' \\c").argv(),
            (std::vector<std::string>{"echo", "'a", "b'", "\\c"}));
  EXPECT_EQ(sc::Command("a\u3000b").argv(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sc::Command(std::vector<std::string>{"a b", ""}).argv(),
            (std::vector<std::string>{"a b", ""}));
}

TEST(ShellExec, ReducesEveryOutcomeToCodeAndText) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"trailing-newline", "printf 'one\\ntwo\\n\\n'", 0, "one\ntwo"},
      {"line-ends", "printf ' a\\r\\nb\\rc\\r\\n'", 0, "a\nb\nc"},
      {"silent", "exit 0", 0, ""},
      {"stdout-only-failure", "echo ' only out '; exit 1", 1, "only out"},
      {"both-streams", "echo out; echo ' err ' >&2; exit 2", 2, "err"},
      {"stderr-ignored-on-success", "echo out; echo err >&2", 0, "out"},
      {"status-255", "exit 255", 255, ""},
      {"killed", "kill -9 $$", -9, ""},
      {"terminated", "kill -15 $$", -15, ""},
      {"invalid-utf8-out", "printf 'a\\377b'", -3,
       "Command execution error: output is not valid UTF-8"},
      {"invalid-utf8-err", "printf '\\300\\200' >&2; exit 1", -3,
       "Command execution error: output is not valid UTF-8"},
      {"unicode-space-trimmed", "printf '\\302\\240x\\343\\200\\200'", 0, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sc::CommandResult result = sc::shell_exec(sh(dir, c.name, c.body), 5);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(ShellExec, StartFailuresBecomeCodes) {
  TempDir dir;
  const auto not_executable = dir.write("plain", "echo hi\n");
  {
    // A PATH of its own: the builder's may hold a directory this user
    // cannot search, which reads "Permission denied" (-3) instead.
    FakePrograms bin(FakePrograms::Path::only);
    EXPECT_EQ(sc::shell_exec("no-such-program-ozrin -x"),
              (sc::CommandResult{-2, "Command not found: no-such-program-ozrin"}));
    bin.add("true", "");
    EXPECT_EQ(sc::shell_exec("true", 5, (dir.path() / "no-dir").string()),
              (sc::CommandResult{-2, "Command not found: true"}));
  }
  EXPECT_EQ(sc::shell_exec((dir.path() / "missing").string()).code, -2);
  EXPECT_EQ(sc::shell_exec(""), (sc::CommandResult{-3, "Command execution error: empty command"}));
  EXPECT_EQ(sc::shell_exec(" \t ").code, -3);
  EXPECT_EQ(sc::shell_exec(std::vector<std::string>{}).code, -3);
  const auto denied = sc::shell_exec(not_executable.string());
  EXPECT_EQ(denied.code, -3);
  EXPECT_EQ(denied.output, "Command execution error: Permission denied");
}

TEST(ShellExec, RunsInTheGivenWorkingDirectoryWithArgumentsUnchanged) {
  TempDir dir;
  const auto script = sh(dir, "args", "printf '%s|' \"$@\"; pwd");
  const auto result =
      sc::shell_exec(std::vector<std::string>{script, "a b", "*"}, 5, dir.path().string());
  EXPECT_EQ(result.output, "a b|*|" + std::filesystem::canonical(dir.path()).string());
}

TEST(ShellExec, ProgramGetsNoDescriptorBeyondTheStandardThree) {
  // The caller's own descriptor without close-on-exec does not reach it.
  TempDir dir;
  // High, so that no descriptor of the shell's own can take its number.
  const int opened = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int caller = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(caller, 200);
  const auto script = sh(
      dir, "fds", "[ -e /proc/$$/fd/" + std::to_string(caller) + " ] && echo open || echo closed");
  const auto result = sc::shell_exec(script);
  ::close(caller);
  EXPECT_EQ(result, (sc::CommandResult{0, "closed"}));
}

TEST(ShellExec, LogsWhatItRuns) {
  TempDir dir;
  LogCapture logs;
  const auto script = sh(dir, "unicode", "printf 'h\\303\\251!\\n'");
  sc::shell_exec(script + "  -v");
  sc::shell_exec(sh(dir, "fails", "echo bad >&2; exit 4"));
  {
    FakePrograms empty(FakePrograms::Path::only);  // not the builder's PATH
    sc::shell_exec("no-such-program-ozrin");
  }
  EXPECT_EQ(logs.messages("shell_exec"),
            (std::vector<std::string>{
                "DEBUG Executing command: " + script + " -v",
                "DEBUG Command succeeded: 3 chars output",
                "DEBUG Executing command: " + (dir.path() / "fails").string(),
                "WARNING Command failed with code 4: bad",
                "DEBUG Executing command: no-such-program-ozrin",
                "ERROR Command not found: no-such-program-ozrin",
            }));
}

TEST(ShellExec, TimeOutKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // The grandchild keeps both pipes open after the program itself has exited.
  const auto script = sh(dir, "hang", "sleep 600 & echo $! > " + pids.string() + "; exit 0");
  const auto hang = sh(dir, "hang2", "echo $$ > " + pids.string() + ".2; exec sleep 600");

  const auto start = steady_clock::now();
  const auto result = sc::shell_exec(script, 1);
  EXPECT_EQ(result, (sc::CommandResult{-1, "Command timeout after 1 seconds"}));
  EXPECT_TRUE(gone(read_pid(pids)));

  const auto direct = sc::shell_exec(hang, 1);
  EXPECT_EQ(direct.code, -1);
  EXPECT_TRUE(gone(read_pid(pids.string() + ".2")));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(60));
}

// The time-out is the one asked for, not a second more: a hung program ends
// with -1 no sooner than its time-out and well before one second after it.
// The upper bound allows 0.9 s for starting and ending the program on a busy
// machine, and a run that missed it is tried again: a deadline placed a
// second late misses it every time.
TEST(ShellExec, TimeOutIsTheOneAskedFor) {
  TempDir dir;
  const auto hang = sh(dir, "hang", "exec sleep 600");
  std::vector<double> seconds;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = steady_clock::now();
    const sc::CommandResult result = sc::shell_exec(hang, 1);
    seconds.push_back(std::chrono::duration<double>(steady_clock::now() - start).count());
    EXPECT_EQ(result, (sc::CommandResult{-1, "Command timeout after 1 seconds"}));
    EXPECT_GE(seconds.back(), 1.0);
    if (seconds.back() < 1.9) return;
  }
  ADD_FAILURE() << "every run lasted 1.9 s or more: " << seconds[0] << ", " << seconds[1] << ", "
                << seconds[2] << " s";
}

TEST(ShellExec, ChildLeftInTheGroupByAFinishedProgramIsKilled) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // The program answers and exits; its child has let go of the pipes and runs on.
  const auto script = sh(dir, "leaves-child",
                         "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + pids.string() +
                             "; echo answer; exit 4");
  EXPECT_EQ(sc::shell_exec(script, 5), (sc::CommandResult{4, "answer"}));
  EXPECT_TRUE(gone(read_pid(pids)));
}

TEST(ShellExec, OutputWithoutEndIsCutAtItsLimitAndTheProgramKilled) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  for (const char* stream : {"", " >&2"}) {
    SCOPED_TRACE(stream);
    const auto endless =
        sh(dir, "endless", "echo $$ > " + pids.string() + "; exec cat /dev/zero" + stream);
    const auto start = steady_clock::now();
    EXPECT_EQ(sc::shell_exec(endless, 60),
              (sc::CommandResult{-3, "Command execution error: output exceeds 67108864 bytes"}));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(gone(read_pid(pids)));
  }
}

TEST(ShellExec, DrainsAFloodOnEitherStream) {
  TempDir dir;
  const auto flood =
      sh(dir, "flood", "head -c 10000000 /dev/zero | tr '\\0' x >&2; echo done; exit 3");
  const auto result = sc::shell_exec(flood, 30);
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.output.size(), 10000000U);
}

TEST(ShellExec, InterruptKillsTheProgramAndPassesOn) {
  TempDir dir;
  sc::install_interrupt_handler();
  const auto pids = dir.path() / "pid";
  const auto hang = sh(dir, "hang", "echo $$ > " + pids.string() + "; exec sleep 600");
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_THROW(sc::shell_exec(hang, 60), sc::Interrupted);
  interrupter.join();
  sc::clear_interrupt();
  EXPECT_TRUE(gone(read_pid(pids)));
  // Once cleared, the runner works again.
  EXPECT_EQ(sc::shell_exec("true").code, 0);
}

// The handlers run on an alternate stack, so that a stack overflow still
// ends the program: the thread's own when it has one (a sanitizer's, say),
// else the handlers'.
TEST(InterruptHandler, RunsOnTheThreadsAlternateStackOrItsOwn) {
  const int outcome = in_child([] {
    static char own[64 * 1024];
    stack_t set{};
    set.ss_sp = own;
    set.ss_size = sizeof own;
    if (::sigaltstack(&set, nullptr) != 0) return 10;
    sc::install_interrupt_handler();
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0) return 11;
    const bool kept = now.ss_sp == own && now.ss_size == sizeof own;
    return kept && (now.ss_flags & SS_DISABLE) == 0 ? 0 : 12;
  });
  EXPECT_EQ(outcome, 0);
  const int without = in_child([] {
    sc::install_interrupt_handler();
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0) return 11;
    return now.ss_sp != nullptr && (now.ss_flags & SS_DISABLE) == 0 ? 0 : 12;
  });
  EXPECT_EQ(without, 0);
}

// The caller is no subreaper here, as a library caller without the sweep:
// what the program started in its group goes by the group kill alone.
TEST(ShellExec, TerminationOfTheCallerTakesTheProgramAlong) {
  TempDir dir;
  const auto pids = dir.path() / "pid";
  const auto child_pid = dir.path() / "child";
  const auto hang = sh(dir, "hang",
                       "sleep 600 & echo $! > " + child_pid.string() + "; echo $$ > " +
                           pids.string() + "; exec sleep 600");
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    sc::install_interrupt_handler();
    sc::shell_exec(hang, 60);
    ::_exit(0);
  }
  while (!std::filesystem::exists(pids) || read_pid(pids) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(caller, SIGTERM);
  int status = 0;
  ::waitpid(caller, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(gone(read_pid(pids)));
  ASSERT_GT(read_pid(child_pid), 0);
  EXPECT_TRUE(gone(read_pid(child_pid)));
}

// A program that answers at once, many times over: no run may last until its
// time-out, which only a wait past the program's exit would reach (a run
// takes milliseconds). The gap that this guards against opens when the
// runner is preempted between noticing the pipes' end and the program's
// exit, so it shows most on a busy machine.
TEST(ShellExec, NeverWaitsPastTheEndOfAProgram) {
  const auto timeout = std::chrono::seconds(20);
  for (int i = 0; i < 1000; ++i) {
    const auto start = steady_clock::now();
    const sc::CommandResult result = sc::shell_exec("uname -r", static_cast<int>(timeout.count()));
    ASSERT_EQ(result.code, 0) << result.output;
    ASSERT_LT(steady_clock::now() - start, timeout) << "run " << i << " waited out its time-out";
  }
}

// An entry on PATH that cannot be started does not hide the program in a
// later directory, whatever the reason; alone, it gives its own reason, and
// entries that do not exist give "not found".
TEST(ShellExec, SearchGoesOnPastEveryEntryThatFailsToStart) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> stage;  // puts a broken `prog` at the path
    sc::CommandResult alone;
  };
  const std::vector<Case> cases = {
      {"link loop",
       [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       {-3, "Command execution error: Too many levels of symbolic links"}},
      {"no loader accepts it",
       [](const fs::path& p) {
         write_file(p,
                    "\x7f"
                    "ELF but not really\n");
         fs::permissions(p, fs::perms::owner_all);
       },
       {-3, "Command execution error: Exec format error"}},
      {"no execute permission",
       [](const fs::path& p) { write_file(p, "#!/bin/sh\necho hi\n"); },
       {-3, "Command execution error: Permission denied"}},
      {"a directory",
       [](const fs::path& p) { fs::create_directory(p); },
       {-3, "Command execution error: Permission denied"}},
      {"missing interpreter",
       [](const fs::path& p) {
         write_file(p, "#!/nonexistent/interpreter\n");
         fs::permissions(p, fs::perms::owner_all);
       },
       {-2, "Command not found: prog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms good(FakePrograms::Path::only);
    good.add("prog", "found\n");
    {
      FakePrograms broken(FakePrograms::Path::prepend);
      c.stage(broken.dir() / "prog");
      EXPECT_EQ(sc::shell_exec("prog"), (sc::CommandResult{0, "found"}));
    }
    FakePrograms broken(FakePrograms::Path::only);
    c.stage(broken.dir() / "prog");
    EXPECT_EQ(sc::shell_exec("prog"), c.alone);
  }
}

// Within one collection a name's look-up is remembered: a program that turns
// up earlier on PATH meanwhile is not seen until the collection ends, and one
// that is gone is searched for again.
TEST(ShellExec, LookUpIsRememberedWithinOneCollectionOnly) {
  const FakePrograms later(FakePrograms::Path::only);
  later.add("prog", "later\n");
  const FakePrograms earlier(FakePrograms::Path::prepend);
  const sc::CommandResult from_later{0, "later"};
  const sc::CommandResult from_earlier{0, "earlier"};
  {
    const sc::detail::RunnerScope collection;
    EXPECT_EQ(sc::shell_exec("prog"), from_later);
    earlier.add("prog", "earlier\n");
    EXPECT_EQ(sc::shell_exec("prog"), from_later);
  }
  EXPECT_EQ(sc::shell_exec("prog"), from_earlier);
  {
    const sc::detail::RunnerScope collection;
    EXPECT_EQ(sc::shell_exec("prog"), from_earlier);
    std::filesystem::remove(earlier.dir() / "prog");
    EXPECT_EQ(sc::shell_exec("prog"), from_later);
  }
}

// What a collection remembers between starts never carries one start's
// working directory over to the next.
TEST(ShellExec, WithinOneCollectionEachStartRunsWhereItIsAsked) {
  const TempDir first;
  const TempDir second;
  const sc::detail::RunnerScope collection;
  for (const TempDir* dir : {&first, &second, &first}) {
    const std::string where = std::filesystem::canonical(dir->path()).string();
    EXPECT_EQ(sc::shell_exec("pwd -P", 5, where), (sc::CommandResult{0, where}));
  }
  EXPECT_EQ(sc::shell_exec("pwd -P"),
            (sc::CommandResult{0, std::filesystem::current_path().string()}));
}

// A caller on a small stack (64 KiB, as under `ulimit -s 64`) can run programs.
TEST(ShellExec, RunsOnASmallStack) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 64 KiB, or the smallest stack a thread may have where that is more
  // (128 KiB on aarch64, which allows 64 KiB pages).
  const std::size_t stack = std::max<std::size_t>(std::size_t{64} * 1024, PTHREAD_STACK_MIN);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack), 0);
  struct Run {
    sc::CommandResult result;
  } run;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  static_cast<Run*>(arg)->result =
                      sc::shell_exec(std::vector<std::string>{"printf", "small stack"}, 10);
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(run.result, (sc::CommandResult{0, "small stack"}));
}

namespace {

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  return pid > 0 && static_cast<bool>(stat >> pid_field >> comm >> state) && state != "Z";
}

}  // namespace

// A program that answers and leaves a child in a session of its own: a
// caller that is a child subreaper gets the answer and nothing left running,
// and its own children live on; a caller that is none gets the answer, and
// the child (beyond its reach) runs on.
TEST(ShellExec, WhatAProgramLeftOutsideItsGroupEndsWithItInASubreaper) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // It answers only once the child leads a session of its own (field 6 of
  // its stat), so that the child cannot still be in the group when the
  // runner kills what is left there.
  const auto leaves =
      sh(dir, "leaves-session",
         "/usr/bin/setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 & pid=$!\n"
         "while [ \"$(cut -d' ' -f6 /proc/$pid/stat)\" != $pid ]; do sleep 0.01; done\n"
         "echo $pid > " +
             pids.string() + "; echo answer");
  const int subreaper = in_child([&] {
    if (!sc::become_child_subreaper()) return 10;
    const pid_t own = ::fork();
    if (own == 0) {
      ::pause();
      ::_exit(0);
    }
    if (sc::shell_exec(leaves, 10) != sc::CommandResult{0, "answer"}) return 11;
    const pid_t left = read_pid(pids);
    const int result = alive(left) ? 12 : alive(own) ? 0 : 13;
    ::kill(left, SIGKILL);
    ::kill(own, SIGKILL);
    ::waitpid(own, nullptr, 0);
    return result;
  });
  EXPECT_EQ(subreaper, 0);

  std::filesystem::remove(pids);
  EXPECT_EQ(sc::shell_exec(leaves, 10), (sc::CommandResult{0, "answer"}));
  const pid_t left = read_pid(pids);
  EXPECT_TRUE(alive(left));
  ::kill(left, SIGKILL);
}

// A caller that ignores SIGCHLD: the kernel reaps each program as it ends,
// so its exit status is lost. The runner says so at once (code -3) instead
// of waiting to its deadline, and a time-out still ends in time.
TEST(ShellExec, ProgramReapedByTheKernelEndsAtOnceWithStatusLost) {
  TempDir dir;
  const std::string answers = sh(dir, "answers", "echo answer");
  const std::string hangs = sh(dir, "hangs", "exec sleep 600");
  struct Case {
    std::string command;
    int timeout;
    sc::CommandResult expected;
  };
  const std::vector<Case> cases = {
      {answers,
       20,
       {-3,
        "Command execution error: exit status lost (SIGCHLD ignored, or the program was "
        "reaped elsewhere)"}},
      {hangs, 1, {-1, "Command timeout after 1 seconds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const int outcome = in_child([&] {
      ::signal(SIGCHLD, SIG_IGN);
      const auto start = steady_clock::now();
      const sc::CommandResult result = sc::shell_exec(c.command, c.timeout);
      if (result != c.expected) return 1;
      // Well before the 20 s deadline of the answering program.
      return steady_clock::now() - start < std::chrono::seconds(15) ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0);
  }
}

// Without procfs a child subreaper cannot list what a program left outside
// its group: the runner says so in its log (the leftover runs on).
TEST(ShellExec, SweepWithoutProcIsReported) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  const auto leaves = sh(dir, "leaves-session",
                         "/usr/bin/setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 &\n"
                         "echo $! > " +
                             pids.string() + "; echo answer");
  const int outcome = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      return 77;
    }
    if (!sc::become_child_subreaper()) return 10;
    const LogCapture logs;
    if (sc::shell_exec(leaves, 10) != sc::CommandResult{0, "answer"}) return 11;
    return logs.has("shell_exec",
                    "WARNING Cannot end what the program left outside its process group: "
                    "/proc/self/task is not readable")
               ? 0
               : 12;
  });
  const pid_t left = read_pid(pids);
  if (left > 0) ::kill(left, SIGKILL);
  if (outcome == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(outcome, 0);
}

namespace {

void caught_signal(int /*signal*/) {}

}  // namespace

// Under a container engine's profile that refuses clone3 with EPERM,
// posix_spawn cannot make its child: every program still starts (by fork
// and exec), with the child set-up and the outcomes that the spawn gives.
// Each case runs first as the spawn starts it, then under the filter.
TEST(ShellExec, ProgramsStartWhereTheSpawnIsRefused) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto not_executable = dir.write("plain", "echo hi\n");
  // What the program inherits: its process group, signal dispositions and
  // mask, descriptors (the shell's own: the script on 10, the listing on 3),
  // working directory and arguments. Of the ignored signals only the
  // standard ones count: the spawn leaves the C library's own two ignored.
  const std::string setup =
      sh(dir, "setup",
         "printf '%s|' \"$@\"; echo\n"
         "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo group-leader\n"
         "blocked=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)\n"
         "ignored=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)\n"
         "echo blocked $((0x$blocked)) ignored $((0x$ignored & 0x7fffffff))\n"
         "for fd in /proc/$$/fd/*; do printf '%s ' \"${fd##*/}\"; done; echo\n"
         "pwd");
  const std::string cwd = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string name;
    sc::Command command;
    int timeout;
    std::optional<std::string> cwd;
  };
  const std::vector<Case> cases = {
      {"set-up", std::vector<std::string>{setup, "a b", "*"}, 5, cwd},
      {"status and error output", sh(dir, "fails", "echo out; echo err >&2; exit 3"), 5, {}},
      {"killed", sh(dir, "killed", "kill -9 $$"), 5, {}},
      {"found on PATH", "prog", 5, {}},
      {"missing", (dir.path() / "missing").string(), 5, {}},
      {"no execute permission", not_executable.string(), 5, {}},
      // Named by its path: a search of the builder's PATH, where a directory
      // may be closed to this user, would report that directory instead.
      {"missing working directory", setup, 5, (dir.path() / "no-dir").string()},
      {"time-out", sh(dir, "hang", "echo $$ > " + pid_file.string() + "; exec sleep 600"), 1, {}},
  };
  const std::vector<sc::CommandResult> expected = {
      {0, "a b|*|\ngroup-leader\nblocked 0 ignored 512\n0 1 10 2 3 \n" + cwd},
      {3, "err"},
      {-9, ""},
      {0, "found"},
      {-2, "Command not found: " + (dir.path() / "missing").string()},
      {-3, "Command execution error: Permission denied"},
      {-2, "Command not found: " + setup},
      {-1, "Command timeout after 1 seconds"},
  };
  const std::string outcome = run_in_child([&]() -> std::string {
    // A caller that ignores SIGPIPE and SIGINT (the program gets their
    // default) and SIGUSR1 (that stays), catches SIGUSR2, blocks SIGTERM and
    // holds a descriptor without close-on-exec.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, caught_signal);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int opened = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 || ::fcntl(opened, F_DUPFD, 200) < 0) return "no descriptor 200";
    const FakePrograms programs;
    programs.add("prog", "found\n");

    std::string report;
    const auto run_all = [&](const std::string& how) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::filesystem::remove(pid_file);
        const sc::CommandResult result = sc::shell_exec(c.command, c.timeout, c.cwd);
        if (result != expected[i]) {
          report += how + ", " + c.name + ": " + std::to_string(result.code) + " \"" +
                    result.output + "\"\n";
        }
        if (std::filesystem::exists(pid_file) && !gone(read_pid(pid_file))) {
          report += how + ", " + c.name + ": the program runs on\n";
        }
      }
    };
    run_all("spawned");
    const std::array refused{long{SYS_clone3}};
    std::string filter = install_syscall_filter(refused, refuse_with(EPERM));
    if (!filter.empty()) return filter;
    run_all("clone3 refused");
    return report;
  });
  if (outcome.starts_with("skip:")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

// In a PID namespace whose /proc is the parent's, the children lists name
// processes by their numbers out there. A subreaper caller there sweeps
// nothing (it says so in its log, as without /proc), and a process of the
// namespace that holds the number of what the program left behind, no child
// of the caller's, lives on.
TEST(ShellExec, ProcOfAnotherPidNamespaceIsNeverSwept) {
  TempDir dir;
  const auto left = dir.path() / "left";
  const auto ready = dir.path() / "ready";
  // The program leaves a process in a session of its own, which writes the
  // number /proc (the outer namespace's) knows it by; it answers once the
  // bystander holds that number here.
  const std::string leaves =
      sh(dir, "leaves",
         "/usr/bin/setsid /bin/sh -c 'read pid rest < /proc/self/stat; echo $pid > " +
             left.string() + ".new; mv " + left.string() + ".new " + left.string() +
             "; exec /bin/sleep 600' </dev/null >/dev/null 2>&1 &\n"
             "while [ ! -e " +
             ready.string() + " ]; do sleep 0.01; done\necho answer");
  const std::string outcome = run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWPID) != 0) {
      return std::string("skip: cannot make a PID namespace: ") + std::strerror(errno);
    }
    int report[2];
    if (::pipe(report) != 0) return "pipe";
    // The first child is process 1 of the namespace, with the parent's /proc.
    const pid_t init = ::fork();
    if (init == 0) {
      ::close(report[0]);
      std::string result = [&]() -> std::string {
        if (!sc::become_child_subreaper()) return "skip: cannot become a child subreaper";
        // Waits for the leftover's outer number, then starts a bystander
        // that holds it here (clone3 with set_tid) and waits on it.
        const pid_t helper = ::fork();
        if (helper == 0) {
          ::close(report[1]);
          pid_t number = 0;
          for (int i = 0; i < 2000 && number == 0; ++i) {
            number = read_pid(left);
            if (number == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // struct clone_args up to set_tid_size (its second version).
          struct {
            std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls,
                set_tid, set_tid_size;
          } args{};
          args.exit_signal = SIGCHLD;
          args.set_tid = reinterpret_cast<std::uintptr_t>(&number);
          args.set_tid_size = 1;
          const long bystander = number > 0 ? ::syscall(SYS_clone3, &args, sizeof args) : -1;
          if (bystander == 0) {
            ::pause();
            ::_exit(0);
          }
          write_file(ready, bystander > 0 ? std::to_string(bystander) : "none");
          if (bystander < 0) ::_exit(3);
          int status = 0;
          ::waitpid(static_cast<pid_t>(bystander), &status, 0);
          ::_exit(WIFSIGNALED(status) ? 2 : 0);
        }
        const LogCapture logs;
        const sc::CommandResult result = sc::shell_exec(leaves, 20);
        if (read_file(ready) == "none") return "skip: no process can be given a chosen number";
        if (result != sc::CommandResult{0, "answer"}) {
          return "shell_exec: " + std::to_string(result.code) + " " + result.output;
        }
        // The helper ends when its bystander does: given a moment to, it must not.
        std::string problems;
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 50 && ended == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ended = ::waitpid(helper, &status, WNOHANG);
        }
        if (ended == helper) problems += "the bystander was killed\n";
        if (!logs.has("shell_exec",
                      "WARNING Cannot end what the program left outside its process group: "
                      "/proc is of another PID namespace")) {
          problems += "no warning\n";
        }
        return problems;
      }();
      // Ending process 1 kills what is left in the namespace.
      (void)!::write(report[1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string result;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) {
      result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    ::waitpid(init, nullptr, 0);
    return result;
  });
  if (outcome.starts_with("skip:")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

// A sweep passes over a number that its listing gives but that names no
// child of the caller's, and a round that finds nothing else ends the sweep
// rather than list again. Staged with a procfs of the test's own (a tmpfs
// on /proc in a private mount namespace), whose list of children the
// program fills with the number of a bystander: another process's child.
TEST(ShellExec, SweepEndsOnARoundOfNonChildren) {
  TempDir dir;
  const pid_t bystander = ::fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string children = "/proc/self/task/1/children";
  const std::string names_bystander =
      sh(dir, "names-bystander",
         "echo " + std::to_string(bystander) + " > " + children + "; echo answer");
  const std::string outcome = run_in_mount_namespace([&]() -> std::string {
    if (std::string failed = mount_tmpfs("/proc", "1M"); !failed.empty()) {
      return "skip: " + failed;
    }
    std::filesystem::create_directories("/proc/self/task/1");
    write_file("/proc/self/status", "Name:\tcaller\nNSpid:\t1\n");
    write_file(children, "");
    if (!sc::become_child_subreaper()) return "skip: cannot become a child subreaper";
    // A child of its own, so that the sweep has to list.
    const pid_t own = ::fork();
    if (own == 0) {
      ::pause();
      ::_exit(0);
    }
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Closes watched too: the same event twice in a row would be counted once.
    if (watch < 0 || ::inotify_add_watch(watch, children.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      return std::string("skip: no inotify: ") + std::strerror(errno);
    }
    const sc::CommandResult result = sc::shell_exec(names_bystander, 20);
    long opens = 0;
    alignas(inotify_event) char events[4096];
    ssize_t got = 0;
    while ((got = ::read(watch, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, events + at, sizeof event);
        if ((event.mask & IN_Q_OVERFLOW) != 0) opens += 100000;
        if ((event.mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    ::close(watch);
    ::kill(own, SIGKILL);
    ::waitpid(own, nullptr, 0);
    std::string problems;
    if (result != sc::CommandResult{0, "answer"}) {
      problems += "shell_exec: " + std::to_string(result.code) + " " + result.output + "\n";
    }
    // Listed once before the start, written once by the program, listed
    // once by the sweep's one round.
    if (opens > 3) problems += "the list was opened " + std::to_string(opens) + " times\n";
    return problems;
  });
  const bool spared = alive(bystander);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  if (outcome.starts_with("skip:")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(spared);
}
