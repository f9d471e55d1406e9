#pragma once
// The fixed module table: every collection module's key, display name and
// collector, in the order of every module map and of the collection walk.
// Adding a collector means its own files, the library's source list and one
// row in sysinfo_collector/module_table.cpp, the one source that includes
// every collector; the configuration, the registry and the report all take
// their keys from this table and the collectors' own names.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector::detail {

struct ModuleRow {
  std::string_view key;   // hardware_info: the collector's own name()
  std::string_view name;  // Hardware Information
  // A fresh collector reading the running system.
  std::unique_ptr<BaseCollector> (*make)();
};

// The rows in table order.
[[nodiscard]] std::span<const ModuleRow> module_table();

}  // namespace sysinfo_collector::detail
