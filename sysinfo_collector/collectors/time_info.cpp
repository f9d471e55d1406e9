#include "sysinfo_collector/collectors/time_info.hpp"

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/text.hpp"

namespace sysinfo_collector {

namespace {

timespec read_realtime() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    throw std::runtime_error("cannot read the clock: " + detail::errno_text(errno));
  }
  return now;
}

}  // namespace

TimeInfoCollector::TimeInfoCollector() : TimeInfoCollector(RealtimeClock(read_realtime)) {}

TimeInfoCollector::TimeInfoCollector(Clock clock)
    : TimeInfoCollector(RealtimeClock([clock = std::move(clock)] {
        using namespace std::chrono;
        const system_clock::time_point when = clock();
        const auto whole = floor<seconds>(when);
        timespec reading{};
        reading.tv_sec = static_cast<std::time_t>(whole.time_since_epoch().count());
        reading.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(when - whole).count());
        return reading;
      })) {}

TimeInfoCollector::TimeInfoCollector(RealtimeClock clock)
    : BaseCollector(std::string(kModuleKey)), clock_(std::move(clock)) {}

bool TimeInfoCollector::is_available() { return true; }

CollectorData TimeInfoCollector::collect() {
  try {
    // One reading of the clock, so both forms always name the same day.
    // The seconds as the clock gives them, never through a nanosecond
    // time_point (which wraps to 1677 after 2262-04-11); tv_nsec is never
    // negative, so tv_sec is the floor of the reading.
    const std::int64_t now = clock_().tv_sec;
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
