// Linked into a bench-only copy of ozrin by bench/whole_run.py, never into the
// shipped program: when the process exits it writes its own peak resident
// memory (VmHWM of /proc/self/status, and getrusage's ru_maxrss) to standard
// error. Both count this process only; the programs it ran are not included.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void report_peak_memory() {
  char line[256];
  long vm_hwm_kib = -1;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) vm_hwm_kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak-memory: VmHWM %ld kB, ru_maxrss %ld kB\n", vm_hwm_kib,
               usage.ru_maxrss);
}

// Registered before main runs, so it reports after main has returned.
const int kRegistered = std::atexit(report_peak_memory);

}  // namespace
