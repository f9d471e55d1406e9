#pragma once
// The library's top level: the collection driver and the command runner,
// and the records they use.

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/version.hpp"
