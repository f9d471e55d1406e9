#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector {

// The local wall-clock time, read once, as full_time (YYYY/MM/DD HH:MM:SS)
// and short_time (YYYYMMDD); on failure full_time and short_time "Unknown"
// with an error key.
class TimeInfoCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "time_info";

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  TimeInfoCollector();
  // For tests: a fixed clock reading.
  explicit TimeInfoCollector(Clock clock);

  CollectorData collect() override;
  bool is_available() override;

 private:
  Clock clock_;
};

}  // namespace sysinfo_collector
