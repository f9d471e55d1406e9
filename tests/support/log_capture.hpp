#pragma once
// Captures every log record for the life of the object, at the debug
// threshold, and restores the previous sink and threshold afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "sysinfo_collector/log.hpp"

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<sysinfo_collector::log::Record>& records() const { return records_; }
  // "LEVEL message" for each record of `logger`, in order.
  std::vector<std::string> messages(std::string_view logger) const;
  // True when some record of `logger` has exactly this "LEVEL message".
  bool has(std::string_view logger, std::string_view level_and_message) const;

 private:
  std::vector<sysinfo_collector::log::Record> records_;
  sysinfo_collector::log::Sink previous_;
  int previous_level_;
};
