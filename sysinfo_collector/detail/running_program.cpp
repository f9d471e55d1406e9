#include "sysinfo_collector/detail/running_program.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/proc_namespace.hpp"

namespace sysinfo_collector::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends the decimal digits of `value` at `out`; returns the new end.
char* put_decimal(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Calls `visit` for each child of the thread `tid` of this process, as
// /proc/self/task/<tid>/children lists them.
void for_each_child_of_thread(long tid, ChildVisitor visit, void* context) {
  char path[64] = "/proc/self/task/";
  char* end = put_decimal(path + 16, tid);
  for (const char* rest = "/children"; *rest != '\0';) *end++ = *rest++;
  *end = '\0';
  const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return;
  char buffer[512];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (is_digit(buffer[i])) {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        visit(static_cast<pid_t>(pid), context);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) visit(static_cast<pid_t>(pid), context);
}

bool contains(const pid_t* pids, std::size_t count, pid_t pid) {
  for (std::size_t i = 0; i < count; ++i) {
    if (pids[i] == pid) return true;
  }
  return false;
}

// Whether `pid` is a child of this process not yet reaped (running or not).
bool is_unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Waits for the child `pid`, whatever signal interrupts the wait.
void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// What a terminating signal must end while a program runs. The runner sets
// `own` before `group`, and clears `group` first; the handlers read `group`
// first and see a consistent pair, since the runner blocks those signals
// while it changes them.
struct RunningProgram {
  volatile std::sig_atomic_t group = 0;  // the program's pid and group id; 0: none
  volatile std::sig_atomic_t sweep = 0;  // 1: this process is a subreaper, sweep
  const pid_t* own = nullptr;            // the caller's own children at the start
  std::size_t own_count = 0;
};
RunningProgram g_running;

}  // namespace

void terminating_signals(sigset_t& set) noexcept {
  sigemptyset(&set);
  for (const int signal :
       {SIGHUP, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
        SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGSYS}) {
    sigaddset(&set, signal);
  }
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
}

TerminatingSignalsBlocked::TerminatingSignalsBlocked() noexcept {
  sigset_t set;
  terminating_signals(set);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool for_each_child(ChildVisitor visit, void* context) {
  // Numbers read through another namespace's procfs name other processes here.
  if (!procfs_is_own_pid_namespace()) return false;
  const UniqueFd dir(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!dir) return false;
  alignas(8) char buffer[1024];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      if (is_digit(name[0])) {
        long tid = 0;
        for (const char* c = name; is_digit(*c); ++c) tid = tid * 10 + (*c - '0');
        for_each_child_of_thread(tid, visit, context);
      }
      at += length;
    }
  }
  return true;
}

bool is_child_subreaper() noexcept {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

void sweep_children(const pid_t* own, std::size_t own_count) noexcept {
  // Children that refused the kill, looked at no more. Should more refuse
  // than this holds, the sweep stops rather than wait for one of them.
  pid_t refused[64];
  std::size_t refused_count = 0;
  bool full = false;
  for (int round = 0; round < 10000 && !full; ++round) {
    // No child at all, running or ended, means no descendant either: a
    // subreaper inherits every orphan below it. One call instead of the
    // listing, in the common case of a program that left nothing behind.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
    bool found = false;
    auto end_child = [&](pid_t pid) {
      if (pid <= 0 || full || contains(own, own_count, pid) ||
          contains(refused, refused_count, pid)) {
        return;
      }
      // Only a child of this process is signalled: a number that names none
      // is passed over, and a round that finds no child ends the sweep.
      if (!is_unreaped_child(pid)) return;
      // Unreaped, the child holds its pid, so a group of that id is its own.
      ::kill(-pid, SIGKILL);
      if (::kill(pid, SIGKILL) != 0 && errno == EPERM) {
        if (refused_count < sizeof refused / sizeof refused[0]) {
          refused[refused_count++] = pid;
        } else {
          full = true;
        }
        return;
      }
      found = true;
      reap(pid, nullptr);
    };
    if (!for_each_child(end_child) || !found) return;
  }
}

void running_program_started(pid_t group, bool sweep, const pid_t* own,
                             std::size_t own_count) noexcept {
  if (sweep) {
    g_running.own = own;
    g_running.own_count = own_count;
    g_running.sweep = 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_running.group = group;
}

void running_program_killed() noexcept { g_running.group = 0; }

void running_program_ended() noexcept {
  g_running.group = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_running.sweep = 0;
}

void end_running_program() noexcept {
  const pid_t group = g_running.group;
  bool killed = false;
  if (group > 0) {
    ::kill(-group, SIGKILL);
    killed = ::kill(group, SIGKILL) == 0;
  }
  if (g_running.sweep != 0) {
    // The program itself, if not yet reaped, is among the children swept.
    sweep_children(g_running.own, g_running.own_count);
  } else if (killed) {
    reap(group, nullptr);
  }
}

}  // namespace sysinfo_collector::detail
