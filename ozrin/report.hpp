#pragma once
// The console report: the block of value lines printed from a collection's
// outcome, and the values it showed.

#include <iosfwd>

#include "sysinfo_collector/base.hpp"

namespace ozrin {

// Prints the report block (an empty line, the header, six value lines) and
// returns the values it showed, with the short CPU form in place of the long one.
sysinfo_collector::SystemInfo display_system_info(const sysinfo_collector::CollectionReport& report,
                                                  std::ostream& out);

}  // namespace ozrin
