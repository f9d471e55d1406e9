#pragma once
// The collection walk over a given registry, so that tests can drive it with
// fake collectors; collect_system_info builds the real registry and calls it.

#include <memory>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"

namespace sysinfo_collector::detail {

using CollectorRegistry = OrderedMap<std::unique_ptr<BaseCollector>>;

// A fresh collector for each row of the module table, in table order, each
// under its own name.
[[nodiscard]] CollectorRegistry build_registry();

[[nodiscard]] CollectionReport collect_modules(const OrderedMap<ModuleConfig>& enabled,
                                               const CollectorRegistry& registry);

}  // namespace sysinfo_collector::detail
