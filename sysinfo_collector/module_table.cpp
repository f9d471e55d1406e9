// The composition root: the one place that names every collector, in the
// order of the module table (declared in detail/module_table.hpp, which the
// configuration, the driver and the report read).

#include "sysinfo_collector/detail/module_table.hpp"

#include <array>

#include "sysinfo_collector/collectors/caldraos_info.hpp"
#include "sysinfo_collector/collectors/hardware_info.hpp"
#include "sysinfo_collector/collectors/kvm_detection.hpp"
#include "sysinfo_collector/collectors/time_info.hpp"

namespace sysinfo_collector::detail {

namespace {

template <class Collector>
std::unique_ptr<BaseCollector> make() {
  return std::make_unique<Collector>();
}

template <class Collector>
constexpr ModuleRow row(std::string_view name) {
  return ModuleRow{Collector::kModuleKey, name, &make<Collector>};
}

constexpr std::array kModuleTable = {
    row<HardwareInfoCollector>("Hardware Information"),
    row<CaldraOSInfoCollector>("CaldraOS System Information"),
    row<TimeInfoCollector>("Time Information"),
    row<KvmDetectionCollector>("KVM Detection"),
};

}  // namespace

std::span<const ModuleRow> module_table() { return kModuleTable; }

}  // namespace sysinfo_collector::detail
