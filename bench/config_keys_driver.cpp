// Times ConfigManager on a configuration file, for bench/config_keys.sh:
//   config_keys_driver FILE ROUNDS
// prints the median, p99 and maximum of the construction's CPU time in ms
// (CPU time, so that other work on a shared machine does not count).

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sysinfo_collector/config.hpp"

namespace {

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const double start = cpu_ms();
    const sysinfo_collector::ConfigManager config(file);
    const double end = cpu_ms();
    // The last key must have been read, or the file failed and the time means nothing.
    if (!config.get_general_config("last_key")) {
      std::fprintf(stderr, "%s did not read\n", file.c_str());
      return 1;
    }
    ms.push_back(end - start);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("median %.1f ms  p99 %.1f ms  max %.1f ms  (%d rounds)\n", at(0.5), at(0.99),
              ms.back(), rounds);
  return 0;
}
