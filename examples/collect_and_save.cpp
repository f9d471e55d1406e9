// Example caller of the library: runs one collection, saves the results as
// JSON, and rotates a log file.
//
//   collect_and_save OUTPUT_DIR LOG_FILE [MAX_LINES]
//
// Prints the summary path and the number of processed modules; the rotator
// prints its own line when it rotates. Library records at info and above go
// to standard error.

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "sysinfo_collector/log_rotation.hpp"
#include "sysinfo_collector/sysinfo_collector.hpp"

int main(int argc, char** argv) {
  namespace sc = sysinfo_collector;
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: collect_and_save OUTPUT_DIR LOG_FILE [MAX_LINES]\n";
    return 2;
  }
  std::int64_t max_lines = sc::kDefaultMaxLogLines;
  if (argc == 4) {
    const std::string text = argv[3];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), max_lines);
    if (error != std::errc() || end != text.data() + text.size() || max_lines < 0) {
      std::cerr << "MAX_LINES must be a whole number of zero or more\n";
      return 2;
    }
  }
  sc::log::set_root_level(sc::log::Level::info);
  try {
    const sc::ConfigManager config;
    const sc::CollectionReport report = sc::collect_system_info(config);
    const auto [summary_path, processed] = sc::save_results(report, argv[1]);
    std::cout << "Summary: " << summary_path << " (" << processed << " processed modules)\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  sc::setup_log_rotation(argv[2], max_lines);
  return 0;
}
