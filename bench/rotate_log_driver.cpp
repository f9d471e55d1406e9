// Benchmark driver: rotates one log with the library and reports its own
// wall time and peak resident memory. Runs no child process, so
// getrusage(RUSAGE_SELF) covers everything.
//
//   rotate_log_driver LOG_FILE
//
// Output: "rotated=<0|1> wall_s=<seconds> maxrss_kib=<KiB>"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "sysinfo_collector/log_rotation.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rotate_log_driver LOG_FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  sysinfo_collector::LogRotator rotator;
  const bool rotated = rotator.rotate_log(argv[1]);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rotated=%d wall_s=%.2f maxrss_kib=%ld\n", rotated ? 1 : 0, wall.count(),
              usage.ru_maxrss);
  return rotated ? 0 : 1;
}
