#pragma once
// A small system-call filter of the tests' own, loaded into a forked test
// child (never into the test process itself): the listed calls get one
// action, every other call is allowed. It stands in for what a container
// engine's profile or a hardened unit's SystemCallFilter= refuses, without
// needing either. Sets no_new_privs first, so no privilege is needed.

#include <cstdint>
#include <span>
#include <string>

// What the filter answers a listed call with.
std::uint32_t refuse_with(int error);  // the call fails with `error`
std::uint32_t kill_process();          // the process dies of SIGSYS

// Loads the filter; "" on success, "skip: <reason>" when this kernel (or an
// emulator) takes no filter, otherwise the error.
std::string install_syscall_filter(std::span<const long> calls, std::uint32_t action);

// The calls that a unit's "SystemCallFilter=~@privileged" takes away, as far
// as they exist on this architecture (owner changes, identity changes,
// chroot, quota, host and domain names, module and raw I/O calls).
std::span<const long> privileged_calls();

// Calls a unit's "SystemCallFilter=@system-service" leaves out that a
// system-information tool could plausibly reach for (mounts, tracing, clock
// setting, swap, reboot, kernel modules, raw I/O).
std::span<const long> outside_system_service_calls();

// The filter sets of a hardened service unit, as the manual page names them:
// "SystemCallFilter=@system-service", with "~@privileged" too, killing the
// process at a refused call (the default) or answering it with EPERM
// ("SystemCallErrorNumber=EPERM").
struct UnitFilter {
  const char* name;
  bool privileged_removed;
  std::uint32_t action;
};
std::span<const UnitFilter> unit_filters();

// Loads `filter` into this (forked) process: "" or install_syscall_filter's answer.
std::string install_unit_filter(const UnitFilter& filter);
