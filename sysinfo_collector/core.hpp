#pragma once
// The collection core: the collection driver (collect_system_info). The
// command runner (runner.hpp) and the result files that record a driver's
// outcome (results.hpp) are included here, so that this header offers the
// whole core as before.

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"
#include "sysinfo_collector/export.hpp"
#include "sysinfo_collector/results.hpp"
#include "sysinfo_collector/runner.hpp"

namespace sysinfo_collector {

// Runs the collectors of the enabled modules in table order and tallies the outcomes.
// May be called from several threads at once, and in a forked child, as
// shell_exec may (runner.hpp): each call runs its own programs and gets its
// own report. A caller that is a child subreaper may do so too; it must not
// start children of its own from another thread during a call, nor reap
// with waitpid(-1).
SYSINFO_COLLECTOR_EXPORT CollectionReport collect_system_info(const ConfigManager& config_manager);

}  // namespace sysinfo_collector
