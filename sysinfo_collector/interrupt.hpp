#pragma once
// The console interrupt and the other signals that end the process. The
// interrupt's handler only records the signal; the library notices it at its
// waiting points (the command runner's wait, the driver between modules) and
// throws Interrupted, which is deliberately not a std::exception so that
// every `catch (const std::exception&)` lets it pass on to the front end.

#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

struct SYSINFO_COLLECTOR_EXPORT Interrupted {};

// Installs a SIGINT handler (without SA_RESETHAND or SA_RESTART, so blocking
// waits wake up) that records the interrupt, unless SIGINT is ignored (then
// it stays ignored, as a background job of a script inherits it). Also installs, for every other
// signal whose default action ends the process (SIGHUP, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, the fault, limit and timer signals,
// the real-time signals), a handler that ends the running external program
// (its process group, which does not get the terminal's signals itself, and,
// in a child subreaper, whatever it left elsewhere) and then lets the process
// die by the same signal, so its exit status still names that signal (as the
// init of a PID namespace, which the kernel spares that death, it exits with
// 128 + the signal); a second such signal meanwhile ends it at once. A
// signal that is ignored, or already has a handler, when this is called is
// left as it is (so `nohup` and sanitizers keep theirs). The handlers run on
// an alternate stack, so that they work after a stack overflow too. Each
// signal's handler is set and, where it must stay as it was, put back from the
// same call's answer, with the signals blocked in the calling thread
// meanwhile; call this before starting threads, since another thread may meet
// the new handler in that moment. The terminating handlers end the programs
// that shell_exec has running in every thread; a process forked after this
// call keeps the handlers but owns none of its parent's programs, and gets a
// self-pipe of its own under the same descriptor numbers (fork handler,
// registered once), so that an interrupt recorded in one process never
// reaches the other's pipe.
SYSINFO_COLLECTOR_EXPORT void install_interrupt_handler();

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): whatever an
// external program leaves running, even in a session of its own, becomes this
// process's child when its parent ends, so that the command runner can end it
// before it returns. False when the kernel refuses.
SYSINFO_COLLECTOR_EXPORT bool become_child_subreaper();

[[nodiscard]] SYSINFO_COLLECTOR_EXPORT bool interrupt_requested();

// A descriptor that becomes readable once an interrupt has been recorded
// (the read end of a self-pipe the handler writes to), so that a poll() can
// wait for it beside its own descriptors without a race; -1 before
// install_interrupt_handler.
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT int interrupt_fd();

// Throws Interrupted when an interrupt has been recorded.
SYSINFO_COLLECTOR_EXPORT void throw_if_interrupted();

// Forgets a recorded interrupt (for tests and long-lived callers).
SYSINFO_COLLECTOR_EXPORT void clear_interrupt();

}  // namespace sysinfo_collector
