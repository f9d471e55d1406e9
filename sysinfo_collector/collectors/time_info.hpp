#pragma once
// The collector of the module time_info: the local time, read once.

#include <chrono>
#include <ctime>
#include <functional>
#include <string_view>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

// The local wall-clock time, read once, as full_time (YYYY/MM/DD HH:MM:SS)
// and short_time (YYYYMMDD); on failure full_time and short_time "Unknown"
// with an error key.
class SYSINFO_COLLECTOR_EXPORT TimeInfoCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "time_info";

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // A reading as clock_gettime(2) gives it: whole seconds since 1970 in 64
  // bits, far past 2262-04-11 where Clock's nanoseconds end, and nanoseconds.
  using RealtimeClock = std::function<timespec()>;

  // Reads CLOCK_REALTIME.
  TimeInfoCollector();
  // For tests: a fixed clock reading, in either form. A reading whose year
  // the calendar cannot hold gives the failure record, never a wrong date.
  explicit TimeInfoCollector(Clock clock);
  explicit TimeInfoCollector(RealtimeClock clock);

  CollectorData collect() override;
  bool is_available() override;

 private:
  RealtimeClock clock_;
};

}  // namespace sysinfo_collector
