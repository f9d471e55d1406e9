#include "support/log_capture.hpp"

#include <algorithm>

namespace log = sysinfo_collector::log;

LogCapture::LogCapture() : previous_level_(log::root_level()) {
  previous_ = log::set_sink([this](const log::Record& record) { records_.push_back(record); });
  log::set_root_level(log::Level::debug);
}

LogCapture::~LogCapture() {
  log::set_sink(previous_);
  log::set_root_level(previous_level_);
}

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.logger == logger) {
      out.push_back(std::string(log::level_name(record.level)) + " " + record.message);
    }
  }
  return out;
}

bool LogCapture::has(std::string_view logger, std::string_view level_and_message) const {
  const auto all = messages(logger);
  return std::find(all.begin(), all.end(), level_and_message) != all.end();
}

namespace {

// Tests that do not capture keep the console quiet, as the program does.
const bool kSilencedForTests = [] {
  log::set_root_level(log::kSilent);
  return true;
}();

}  // namespace
