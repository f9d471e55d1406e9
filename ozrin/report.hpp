#pragma once
// The front end: the console report, the logging set-up and the run itself.

#include <iosfwd>
#include <string>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"

namespace ozrin {

// Prints the report block (an empty line, the header, six value lines) and
// returns the values it showed, with the short CPU form in place of the long one.
sysinfo_collector::SystemInfo display_system_info(const sysinfo_collector::CollectionReport& report,
                                                  std::ostream& out);

// Opens each of the descriptors 0 to 2 that is closed on /dev/null (read-only,
// so writes to a closed standard output or error still fail), so that no pipe
// or file opened later takes its number. Call first thing in main.
void ensure_standard_descriptors();

// Silences every logger (threshold above critical) and returns the
// configured output directory.
sysinfo_collector::ConfigValue setup_logging(
    const sysinfo_collector::ConfigManager& config_manager);

// The whole program: banner, configuration, collection, report, QR block.
// Returns the exit status: 0 for a completed run, 1 after the console
// interrupt, an unexpected error, or a failed write to `out` or standard
// output (the reason then goes to standard error).
int run(std::ostream& out);

}  // namespace ozrin
