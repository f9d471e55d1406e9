#include "sysinfo_collector/detail/running_program.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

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

// One place of the table: what a terminating signal must end while a
// program runs, and what a sweep must spare. The runner sets `own` and
// `own_count` before `sweep`, and `sweep` before `group`; it clears `group`
// first and `sweep` before it lets go of `own`, then looks at `g_ending`:
// a handler, which sets `g_ending` before it reads a place, either saw the
// place cleared or holds up the runner for good (the process is ending), so
// it never reads a list that is gone. All sequentially consistent.
struct Slot {
  std::atomic<int> taken{0};
  std::atomic<pid_t> group{0};    // the program's pid and group id, to be killed; 0: none
  std::atomic<pid_t> program{0};  // the program until it is reaped, spared by sweeps; 0: none
  std::atomic<int> sweep{0};      // 1: the caller is a subreaper that sweeps
  std::atomic<const pid_t*> own{nullptr};  // the caller's own children at the start
  std::atomic<std::size_t> own_count{0};
};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<const pid_t*>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

Slot g_slots[kProgramSlots];
std::atomic<int> g_starting{0};  // starts under way, not yet published
std::atomic<int> g_ending{0};    // 1: a terminating handler ends the programs

// Waiting for a free place, and the subreaper's turns. Plain storage, so
// that a fork child can make them new: another thread of the parent may
// have held one at the fork.
alignas(std::mutex) unsigned char g_sweep_storage[sizeof(std::mutex)];
alignas(std::mutex) unsigned char g_slots_storage[sizeof(std::mutex)];
// The C library's condition variable rather than std::condition_variable,
// whose wait binds to a libstdc++ symbol newer than the oldest supported
// distributions ship (GLIBCXX_3.4.30).
pthread_cond_t g_slot_freed = PTHREAD_COND_INITIALIZER;
std::atomic<int> g_slot_waiters{0};

std::mutex& slots_mutex() { return *std::launder(reinterpret_cast<std::mutex*>(g_slots_storage)); }

void make_locks() {
  new (g_sweep_storage) std::mutex();
  new (g_slots_storage) std::mutex();
  ::pthread_cond_init(&g_slot_freed, nullptr);
}

using ProgramsForkMask = ForkSignalMask<struct ProgramTable>;

// A fork child owns none of its parent's programs, and has no other thread
// to wait for or to take turns with.
void forget_programs() {
  for (Slot& slot : g_slots) {
    slot.group.store(0);
    slot.program.store(0);
    slot.sweep.store(0);
    slot.own.store(nullptr);
    slot.own_count.store(0);
    slot.taken.store(0);
  }
  g_starting.store(0);
  g_ending.store(0);
  g_slot_waiters.store(0);
  make_locks();
  ProgramsForkMask::unblock();
}

// Once a handler ends the programs, the process is ending: a thread that
// would start or give back a place waits here for the end.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

void sleep_briefly() {
  const timespec pause{0, 1000000};  // 1 ms
  ::nanosleep(&pause, nullptr);
}

// Kills the group of each program in the table and reaps it unless
// `sweeping` (the sweep reaps it then).
void end_programs_in_table(bool sweeping) {
  for (Slot& slot : g_slots) {
    const pid_t group = slot.group.exchange(0);
    if (group <= 0) continue;
    ::kill(-group, SIGKILL);
    if (::kill(group, SIGKILL) == 0 && !sweeping) reap(group, nullptr);
  }
}

// The own children of each sweeping call, as a handler took them from the
// table (their callers wait for the end from then on, so the lists stay).
struct OwnLists {
  const pid_t* own[kProgramSlots];
  std::size_t count[kProgramSlots];
  std::size_t lists = 0;
};

// A child of the caller's own, as the handler sees it: among the own
// children of every sweeping call (a program of another call is missing
// from some of them, and is ended).
bool own_of_every_sweeping_call(pid_t pid, const void* context) {
  const auto& lists = *static_cast<const OwnLists*>(context);
  for (std::size_t i = 0; i < lists.lists; ++i) {
    if (!contains(lists.own[i], lists.count[i], pid)) return false;
  }
  return lists.lists > 0;
}

struct OwnList {
  const pid_t* own;
  std::size_t count;
};

// Among the caller's own children, or a program of the table (another
// call's, in another thread).
bool own_or_in_table(pid_t pid, const void* context) {
  const auto& list = *static_cast<const OwnList*>(context);
  if (contains(list.own, list.count, pid)) return true;
  for (const Slot& slot : g_slots) {
    if (slot.program.load() == pid) return true;
  }
  return false;
}

using SparePredicate = bool (*)(pid_t pid, const void* context);

// Ends every child that `spare` does not spare, and what it leaves behind.
void sweep(SparePredicate spare, const void* context) {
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
      if (pid <= 0 || full || spare(pid, context) || contains(refused, refused_count, pid)) {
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

void block_signals_for_fork(sigset_t& old) noexcept {
  sigset_t set;
  terminating_signals(set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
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
  const OwnList list{own, own_count};
  sweep(own_or_in_table, &list);
}

std::mutex& sweep_mutex() noexcept {
  return *std::launder(reinterpret_cast<std::mutex*>(g_sweep_storage));
}

std::size_t claim_program_slot() {
  // The locks and the fork handler, made once, by the first call: they cost
  // no system call after it.
  [[maybe_unused]] static const bool ready = [] {
    make_locks();
    ::pthread_atfork(ProgramsForkMask::block, ProgramsForkMask::unblock, forget_programs);
    return true;
  }();
  for (;;) {
    for (std::size_t i = 0; i < kProgramSlots; ++i) {
      int free = 0;
      if (g_slots[i].taken.load(std::memory_order_relaxed) == 0 &&
          g_slots[i].taken.compare_exchange_strong(free, 1)) {
        return i;
      }
    }
    // Every place taken: this call waits for one to be given back.
    std::unique_lock lock(slots_mutex());
    g_slot_waiters.fetch_add(1);
    bool any_free = false;
    for (const Slot& slot : g_slots) any_free = any_free || slot.taken.load() == 0;
    if (!any_free) ::pthread_cond_wait(&g_slot_freed, lock.mutex()->native_handle());
    g_slot_waiters.fetch_sub(1);
  }
}

void begin_start() noexcept {
  g_starting.fetch_add(1);
  if (g_ending.load() != 0) {
    g_starting.fetch_sub(1);
    wait_for_the_end();
  }
}

void end_start() noexcept { g_starting.fetch_sub(1); }

void running_program_started(std::size_t slot, pid_t pid, bool sweep, const pid_t* own,
                             std::size_t own_count) noexcept {
  Slot& s = g_slots[slot];
  if (sweep) {
    s.own_count.store(own_count);
    s.own.store(own);
    s.sweep.store(1);
  }
  s.program.store(pid);
  s.group.store(pid);
  // A handler that began before the program was in the table may have
  // passed it by already: end it here too.
  if (g_ending.load() != 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void running_program_killed(std::size_t slot) noexcept { g_slots[slot].group.store(0); }

void running_program_reaped(std::size_t slot) noexcept { g_slots[slot].program.store(0); }

void running_program_ended(std::size_t slot) noexcept {
  Slot& s = g_slots[slot];
  s.group.store(0);
  s.program.store(0);
  s.sweep.store(0);
  // The caller's list of own children goes once this returns: not while a
  // handler may still read it.
  if (g_ending.load() != 0) wait_for_the_end();
  s.own.store(nullptr);
  s.own_count.store(0);
  s.taken.store(0);
  if (g_slot_waiters.load() != 0) {
    const std::lock_guard lock(slots_mutex());
    ::pthread_cond_broadcast(&g_slot_freed);
  }
}

void end_running_program() noexcept {
  if (g_ending.exchange(1) != 0) return;
  bool sweeping = false;
  for (const Slot& slot : g_slots) sweeping = sweeping || slot.sweep.load() != 0;
  end_programs_in_table(sweeping);
  // Starts under way in other threads (with these signals blocked there)
  // publish their programs in a moment, and start nothing once they see
  // `g_ending`: their programs are ended here too. Bounded, in case a start
  // hangs.
  for (int waited = 0; g_starting.load() > 0 && waited < 2000; ++waited) sleep_briefly();
  end_programs_in_table(sweeping);
  // The programs themselves, if not yet reaped, are among the children swept.
  OwnLists lists;
  for (const Slot& slot : g_slots) {
    if (slot.sweep.load() == 0) continue;
    lists.own[lists.lists] = slot.own.load();
    lists.count[lists.lists] = slot.own_count.load();
    ++lists.lists;
  }
  if (lists.lists > 0) sweep(own_of_every_sweeping_call, &lists);
}

}  // namespace sysinfo_collector::detail
