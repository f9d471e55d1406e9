#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "sysinfo_collector/collectors/time_info.hpp"

namespace sc = sysinfo_collector;
using std::chrono::system_clock;

namespace {

// Runs the collector in a fixed time zone, restoring the caller's afterwards.
class TimeInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  static void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  static system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    return system_clock::from_time_t(::timegm(&tm));
  }
  static sc::CollectorData collect_at(system_clock::time_point when) {
    return sc::TimeInfoCollector([when] { return when; }).collect();
  }

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace

TEST_F(TimeInfo, FormatsOneReadingTwice) {
  struct Case {
    system_clock::time_point when;
    const char* full;
    const char* short_form;
  };
  const Case cases[] = {
      {at(2025, 3, 1, 0, 0, 1), "2025/03/01 00:00:01", "20250301"},
      {at(2025, 12, 31, 23, 59, 59), "2025/12/31 23:59:59", "20251231"},
      {at(2024, 2, 9, 7, 5, 3), "2024/02/09 07:05:03", "20240209"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(collect_at(c.when), (sc::CollectorData{{"full_time", std::string(c.full)},
                                                     {"short_time", std::string(c.short_form)}}));
  }
}

TEST_F(TimeInfo, SecondsAreFlooredBeforeNineteenSeventy) {
  // Half a second before 23:59:59 on the last day of 1969 is still 23:59:58.
  using std::chrono::microseconds;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point when;
    const char* full;
  };
  const Case cases[] = {
      {epoch - microseconds(1'500'000), "1969/12/31 23:59:58"},
      {epoch - microseconds(1), "1969/12/31 23:59:59"},
      {epoch + microseconds(500'000), "1970/01/01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(collect_at(c.when).at("full_time"), sc::DataValue(std::string(c.full)));
  }
  EXPECT_EQ(collect_at(epoch - microseconds(1)).at("short_time"),
            sc::DataValue(std::string("19691231")));
}

TEST_F(TimeInfo, ReadingsPastTheNanosecondRangeKeepTheirDate) {
  // A nanosecond time_point ends at 2262-04-11 23:47:16; the clock's own
  // seconds go on. A year the calendar cannot hold fails the module cleanly.
  struct Case {
    std::int64_t seconds;
    sc::CollectorData data;
  };
  const sc::CollectorData unknown{{"full_time", std::string("Unknown")},
                                  {"short_time", std::string("Unknown")},
                                  {"error", std::string("cannot convert the time to local time")}};
  const Case cases[] = {
      {9223372800, {{"full_time", std::string("2262/04/12 00:00:00")},
                    {"short_time", std::string("22620412")}}},
      {32503680000, {{"full_time", std::string("3000/01/01 00:00:00")},
                     {"short_time", std::string("30000101")}}},
      {INT64_MAX, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    sc::TimeInfoCollector collector(sc::TimeInfoCollector::RealtimeClock([&] {
      timespec reading{};
      reading.tv_sec = static_cast<std::time_t>(c.seconds);
      reading.tv_nsec = 999'999'999;
      return reading;
    }));
    EXPECT_EQ(collector.collect(), c.data);
  }
}

TEST_F(TimeInfo, UsesTheLocalTimeZoneWithoutAMark) {
  use_zone("JST-9");  // UTC+9 as a POSIX rule: needs no zone files
  EXPECT_EQ(collect_at(at(2025, 3, 14, 20, 0, 0)).at("full_time"),
            sc::DataValue(std::string("2025/03/15 05:00:00")));
}

TEST_F(TimeInfo, LogsWhatItCollected) {
  LogCapture logs;
  collect_at(at(2025, 3, 14, 9, 30, 5));
  EXPECT_EQ(logs.messages("collector.time_info"),
            std::vector<std::string>{"INFO Time collected: 2025/03/14 09:30:05 (short: 20250314)"});
}

TEST_F(TimeInfo, FailureGivesTheUnknownRecord) {
  LogCapture logs;
  sc::TimeInfoCollector collector([]() -> system_clock::time_point {
    throw std::runtime_error("clock unavailable");
  });
  EXPECT_EQ(collector.collect(), (sc::CollectorData{{"full_time", std::string("Unknown")},
                                                    {"short_time", std::string("Unknown")},
                                                    {"error", std::string("clock unavailable")}}));
  EXPECT_EQ(logs.messages("collector.time_info"),
            std::vector<std::string>{"ERROR Failed to collect time information: clock unavailable"});
  EXPECT_TRUE(collector.is_available());
}
