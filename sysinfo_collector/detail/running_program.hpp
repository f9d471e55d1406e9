#pragma once
// The program that the command runner has running, as the terminating-signal
// handlers see it: the set of signals that end the process by default, the
// published program and the caller's own children, the walk over this
// process's children and the sweep of what a program left behind, and the
// ending of all of it from a handler. Everything here is async-signal-safe
// (raw system calls, no allocation, no lock, no exception), since a handler
// calls it just before the process dies. The runner (process.cpp) and the
// handlers (interrupt.cpp) both build on this file; it builds on neither.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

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

// Kills every child of this process that is not among the caller's own
// (`own`), with the process group that each one leads, and reaps it; then
// looks again, since a child subreaper inherits the children of each one it
// kills, until none is left. A child that refuses the kill (it switched its
// user ids: EPERM) is left running and not waited for. Nothing is found
// without procfs, or with one of another PID namespace; a listed number that
// is no child of this process is never signalled.
void sweep_children(const pid_t* own, std::size_t own_count) noexcept;

// The runner's side of the publication: `started` once the program runs
// (`sweep` when the caller is a subreaper that sweeps, with its own children
// then, which may be none), `killed` once
// a signal need no longer be sent to its group, `ended` once it is reaped
// and swept. The runner calls `started` with the terminating signals blocked.
void running_program_started(pid_t group, bool sweep, const pid_t* own,
                             std::size_t own_count) noexcept;
void running_program_killed() noexcept;
void running_program_ended() noexcept;

// Kills the running program's process group and, when this process is a
// child subreaper, every process that the program left behind, and reaps
// them; nothing when no program runs. A program that refuses the kill is
// not waited for.
void end_running_program() noexcept;

}  // namespace sysinfo_collector::detail
