#pragma once
// The programs that the command runner has running, as the terminating-signal
// handlers see them: the set of signals that end the process by default, the
// table of running programs (one place for each call of the runner that has
// a program running, in whichever thread) with the caller's own children of
// each, the walk over this process's children and the sweep of what a
// program left behind, and the ending of all of it from a handler. What a
// handler calls is async-signal-safe (raw system calls and lock-free atomics,
// no allocation, no lock, no exception), since it runs just before the
// process dies. The runner (process.cpp) and the handlers (interrupt.cpp)
// both build on this file; it builds on neither.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>

namespace sysinfo_collector::detail {

// Every signal whose default action ends the process and that can be
// caught, other than the console interrupt (SIGINT): SIGHUP, SIGQUIT,
// SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, the fault signals, the limit
// and timer signals and the real-time signals.
void terminating_signals(sigset_t& set) noexcept;

// Blocks the terminating signals for its lifetime, so that a program is
// never started without being published for their handlers (a signal that
// arrives meanwhile is handled when the block ends).
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked() noexcept;
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;
  ~TerminatingSignalsBlocked();

 private:
  sigset_t old_{};
};

// For a fork handler's prepare step: blocks the terminating signals and
// SIGINT in the forking thread (its mask before into `old`), so that no
// signal handler runs in the child before the child's fork handlers have
// made its state its own; the parent and child steps put `old` back.
void block_signals_for_fork(sigset_t& old) noexcept;

// The prepare step (block) and the parent's step (unblock) of one fork
// handler, whose child step calls unblock once its state is its own. Each
// `Owner` keeps its own mask: prepare steps run in the reverse order of the
// others, so the masks of several registrations nest.
template <typename Owner>
struct ForkSignalMask {
  static void block() noexcept { block_signals_for_fork(saved); }
  static void unblock() noexcept { ::pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  static inline thread_local sigset_t saved;
};

using ChildVisitor = void (*)(pid_t pid, void* context);

// Calls `visit(pid, context)` for each child of this process, whichever
// thread started it, as /proc/self/task/*/children lists them; false when
// the lists cannot be read (no procfs mounted, or a kernel without them) or
// would name other processes (a procfs of another PID namespace).
bool for_each_child(ChildVisitor visit, void* context);

template <class Visit>
bool for_each_child(Visit& visit) {
  return for_each_child([](pid_t pid, void* context) { (*static_cast<Visit*>(context))(pid); },
                        &visit);
}

bool is_child_subreaper() noexcept;

// Kills every child of this process that is neither among the caller's own
// (`own`) nor a program that the runner has running (in another thread's
// call), with the process group that each one leads, and reaps it; then
// looks again, since a child subreaper inherits the children of each one it
// kills, until none is left. A child that refuses the kill (it switched its
// user ids: EPERM) is left running and not waited for. Nothing is found
// without procfs, or with one of another PID namespace; a listed number that
// is no child of this process is never signalled. Called with sweep_mutex()
// held.
void sweep_children(const pid_t* own, std::size_t own_count) noexcept;

// Taken by a subreaper's runner from before a start until its program is
// published, and from before the program is reaped until its sweep is
// done: so no sweep meets a program of another call that is started but
// not yet in the table, or reaped while still in it (its pid free for
// reuse), and two sweeps never reap the same leftover.
std::mutex& sweep_mutex() noexcept;

// The table of running programs, a fixed number of places. The runner's
// side, in order: claim_program_slot before it blocks the terminating
// signals (it waits while every place is taken: calls beyond that many take
// turns), begin_start with them blocked, running_program_started once the
// program runs, and end_start (whether it started or not); then
// running_program_killed once a signal need no longer be sent to its group,
// running_program_reaped once it is reaped (a subreaper: with sweep_mutex
// held, before its sweep), and running_program_ended, which gives the place
// back. The handlers read the table without a lock.
inline constexpr std::size_t kProgramSlots = 64;
std::size_t claim_program_slot();

// Counts a start under way, which a terminating handler waits for before it
// ends the programs of the table. When a handler has begun to end them
// already, nothing is started: the thread stays here until the handler ends
// the process.
void begin_start() noexcept;
void end_start() noexcept;

// Publishes the program `pid` (also its group) in `slot` (`sweep`: the caller is a subreaper that
// sweeps, with its own children `own` then, which may be none; the list stays alive until
// running_program_ended). Should a terminating handler have begun meanwhile,
// the program is killed here too.
void running_program_started(std::size_t slot, pid_t pid, bool sweep, const pid_t* own,
                             std::size_t own_count) noexcept;
void running_program_killed(std::size_t slot) noexcept;
void running_program_reaped(std::size_t slot) noexcept;
void running_program_ended(std::size_t slot) noexcept;

// Kills the process group of every running program and, when this process
// is a child subreaper, every process that they left behind (sparing only
// children that were the own of each sweeping call), and reaps them;
// nothing when no program runs. A program that refuses the kill is not
// waited for. Meant for a process about to end: from here on, no program is
// started and no call gives its place back (each waits for the end).
void end_running_program() noexcept;

}  // namespace sysinfo_collector::detail
