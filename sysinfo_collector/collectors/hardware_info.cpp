#include "sysinfo_collector/collectors/hardware_info.hpp"

namespace sysinfo_collector {

HardwareInfoCollector::HardwareInfoCollector() : BaseCollector("hardware_info") {}

CollectorData HardwareInfoCollector::collect() { return {}; }

}  // namespace sysinfo_collector
