// Runs a program under a small system-call filter of the tests' own, as a
// container engine's profile or a hardened unit's SystemCallFilter= would
// start it: the filter is loaded (with no_new_privs, so no privilege is
// needed), then the program is executed and inherits it.
//
//   with_syscall_filter ACTION SET[,SET...] PROGRAM [ARGUMENT...]
//     ACTION  kill (the process dies of SIGSYS) or eperm (the call fails
//             with EPERM)
//     SET     clone3, privileged (what ~@privileged takes away) or
//             outside-system-service (what @system-service leaves out)
//
// Exits with 125 and a message when the filter cannot be loaded (77 when
// this kernel takes none), 127 when the program cannot be executed.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/syscall_filter.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: with_syscall_filter kill|eperm SET[,SET...] PROGRAM [ARG...]\n");
    return 125;
  }
  const std::string action_name = argv[1];
  std::uint32_t action = 0;
  if (action_name == "kill") {
    action = kill_process();
  } else if (action_name == "eperm") {
    action = refuse_with(EPERM);
  } else {
    std::fprintf(stderr, "with_syscall_filter: unknown action %s\n", argv[1]);
    return 125;
  }
  std::vector<long> calls;
  const std::string sets = argv[2];
  for (std::size_t at = 0; at <= sets.size();) {
    std::size_t comma = sets.find(',', at);
    if (comma == std::string::npos) comma = sets.size();
    const std::string set = sets.substr(at, comma - at);
    at = comma + 1;
    if (set == "clone3") {
      calls.push_back(SYS_clone3);
    } else if (set == "privileged") {
      calls.insert(calls.end(), privileged_calls().begin(), privileged_calls().end());
    } else if (set == "outside-system-service") {
      calls.insert(calls.end(), outside_system_service_calls().begin(),
                   outside_system_service_calls().end());
    } else {
      std::fprintf(stderr, "with_syscall_filter: unknown set %s\n", set.c_str());
      return 125;
    }
  }
  const std::string error = install_syscall_filter(calls, action);
  if (!error.empty()) {
    std::fprintf(stderr, "with_syscall_filter: %s\n", error.c_str());
    return error.rfind("skip:", 0) == 0 ? 77 : 125;
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "with_syscall_filter: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
