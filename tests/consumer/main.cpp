#include <iostream>
#include <sysinfo_collector/sysinfo_collector.hpp>

int main() {
  namespace sc = sysinfo_collector;
  const sc::CollectionReport report = sc::collect_system_info(sc::ConfigManager());
  for (const auto& [module, result] : report.results)
    for (const auto& [key, value] : result.data.value_or(sc::CollectorData{}))
      std::cout << module << '.' << key << " = " << sc::to_text(value) << '\n';
  std::cout << "sysinfo_collector " << sc::VERSION << ": " << report.success_count << " modules\n";
}
