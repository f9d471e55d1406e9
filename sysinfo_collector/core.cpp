#include "sysinfo_collector/core.hpp"

#include <exception>

#include "sysinfo_collector/detail/collection.hpp"
#include "sysinfo_collector/detail/module_table.hpp"
#include "sysinfo_collector/detail/runner_scope.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/interrupt.hpp"

namespace sysinfo_collector {

namespace detail {

CollectorRegistry build_registry() {
  // Table order, each collector under its own name; every collector is
  // built whether its module is enabled or not.
  CollectorRegistry registry;
  for (const ModuleRow& row : module_table()) {
    std::unique_ptr<BaseCollector> collector = row.make();
    const std::string key = collector->name();
    registry.set(key, std::move(collector));
  }
  return registry;
}

CollectionReport collect_modules(const OrderedMap<ModuleConfig>& enabled,
                                 const CollectorRegistry& registry) {
  const log::Logger& logger = log::get_logger("core_collector");
  CollectionReport report;
  report.total_modules = static_cast<std::int64_t>(enabled.size());
  logger.info("Starting collection for " + to_decimal(report.total_modules) + " modules");

  for (const auto& [key, module] : enabled) {
    throw_if_interrupted();
    const std::unique_ptr<BaseCollector>* collector = registry.find(key);
    if (collector == nullptr || !*collector) {
      logger.warning("Collector not found for module: " + key);
      continue;
    }
    const std::string& display_name = module.name;
    logger.info("Collecting data from module: " + display_name);

    ModuleResult entry{display_name, false, std::nullopt, std::nullopt};
    try {
      if (!(*collector)->is_available()) {
        entry.error = "Collector not available";
        logger.warning("Collector not available for " + display_name);
      } else if (CollectorData data = (*collector)->collect(); !data.empty()) {
        entry.success = true;
        entry.data = std::move(data);
        logger.info("Successfully collected data from " + display_name);
      } else {
        entry.error = "No data collected";
        logger.warning("No data collected from " + display_name);
      }
    } catch (const std::exception& e) {
      // Interrupted is not a std::exception: it ends the walk and reaches the front end.
      entry.success = false;
      entry.data.reset();
      entry.error = e.what();
      logger.error("Error collecting data from " + display_name + ": " + e.what());
    }
    ++(entry.success ? report.success_count : report.failed_count);
    report.results.set(key, std::move(entry));
  }

  logger.info("Collection completed: " + to_decimal(report.success_count) + " successful, " +
              to_decimal(report.failed_count) + " failed");
  return report;
}

}  // namespace detail

CollectionReport collect_system_info(const ConfigManager& config_manager) {
  const OrderedMap<ModuleConfig> enabled = config_manager.get_enabled_modules();
  const detail::RunnerScope remembered;
  return detail::collect_modules(enabled, detail::build_registry());
}

}  // namespace sysinfo_collector
