#pragma once
// The console interrupt. The handler only records the signal; the library
// notices it at its waiting points (the command runner's wait, the driver
// between modules) and throws Interrupted, which is deliberately not a
// std::exception so that every `catch (const std::exception&)` lets it pass
// on to the front end.

#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

struct SYSINFO_COLLECTOR_EXPORT Interrupted {};

// Installs a SIGINT handler (without SA_RESTART, so blocking waits wake up)
// that records the interrupt. Also installs SIGTERM and SIGHUP handlers that
// kill the running external program's process group (which does not get the
// terminal's signals itself) before the process ends by the same signal.
SYSINFO_COLLECTOR_EXPORT void install_interrupt_handler();

// The process group of the external program running now, or 0: set by the
// command runner so that a terminating signal leaves no program behind.
SYSINFO_COLLECTOR_EXPORT void set_running_group(int pgid);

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
