#pragma once
// Whether the mounted procfs is of this process's own PID namespace. One
// mounted in an outer namespace (a PID namespace entered or made without a
// /proc of its own: `unshare --pid --fork` without --mount-proc, `nsenter
// --pid` with the host's mounts) names processes by their numbers out there,
// which here are other processes or none: a child list read through it must
// not be signalled. Async-signal-safe (raw system calls, no allocation), since
// the terminating-signal handlers' sweep asks too.

namespace sysinfo_collector::detail {

// False when /proc is of another PID namespace: the NSpid line of
// /proc/self/status read through it holds more than one number (one for each
// level from the procfs's namespace down to this process's). True otherwise,
// also when the file cannot be read or has no such line (no procfs, where
// the lists fail by themselves; a kernel before 4.1). Comparing the number
// /proc/self names with getpid() could match by chance, so it is not used.
// Decided once per process: a fork child, whose pid differs, decides anew.
bool procfs_is_own_pid_namespace() noexcept;

}  // namespace sysinfo_collector::detail
