#include "sysinfo_collector/collectors/time_info.hpp"

#include <exception>

#include "sysinfo_collector/detail/text.hpp"

namespace sysinfo_collector {

TimeInfoCollector::TimeInfoCollector() : TimeInfoCollector(std::chrono::system_clock::now) {}

TimeInfoCollector::TimeInfoCollector(Clock clock)
    : BaseCollector(std::string(kModuleKey)), clock_(std::move(clock)) {}

bool TimeInfoCollector::is_available() { return true; }

CollectorData TimeInfoCollector::collect() {
  try {
    // One reading of the clock, so both forms always name the same day.
    const auto now = clock_();
    std::string full_time = detail::format_local_time(now, "%Y/%m/%d %H:%M:%S");
    std::string short_time = detail::format_local_time(now, "%Y%m%d");
    CollectorData data;
    data.set("full_time", full_time);
    data.set("short_time", short_time);
    logger().info("Time collected: " + full_time + " (short: " + short_time + ")");
    return data;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to collect time information: ") + e.what());
    CollectorData failure;
    failure.set("full_time", std::string("Unknown"));
    failure.set("short_time", std::string("Unknown"));
    failure.set("error", std::string(e.what()));
    return failure;
  }
}

}  // namespace sysinfo_collector
