#pragma once
// The program's run: the start-up of the process (standard descriptors),
// the logging set-up, and the whole run from the banner to the exit status.

#include <iosfwd>

#include "sysinfo_collector/config.hpp"

namespace ozrin {

// Opens each of the descriptors 0 to 2 that is closed on /dev/null (read-only,
// so writes to a closed standard output or error still fail), so that no pipe
// or file opened later takes its number. Call first thing in main.
void ensure_standard_descriptors();

// Silences every logger (threshold above critical) and returns the
// configured output directory.
sysinfo_collector::ConfigValue setup_logging(
    const sysinfo_collector::ConfigManager& config_manager);

// The whole program: banner, configuration, collection, report, QR block,
// all written to `out` (the library prints the QR block on std::cout, which
// writes into `out` meanwhile). Returns the exit status: 0 for a completed
// run, 1 after the console interrupt, an unexpected error, or a failed write
// to `out` (the reason then goes to standard error).
int run(std::ostream& out);

}  // namespace ozrin
