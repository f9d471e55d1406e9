#pragma once
// What the command runner shares with the terminating-signal handlers: the
// set of signals that end the process by default, and the ending of the
// program that runs when one of them arrives.

#include <signal.h>

namespace sysinfo_collector::detail {

// Every signal whose default action ends the process and that can be
// caught, other than the console interrupt (SIGINT): SIGHUP, SIGQUIT,
// SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, the fault signals, the limit
// and timer signals and the real-time signals.
void terminating_signals(sigset_t& set);

// Kills the running program's process group and, when this process is a
// child subreaper, every process that the program left behind, and reaps
// them; nothing when no program runs. Async-signal-safe: a terminating
// signal's handler calls it just before the process dies.
void end_running_program() noexcept;

}  // namespace sysinfo_collector::detail
