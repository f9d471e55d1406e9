#include "sysinfo_collector/collectors/caldraos_info.hpp"

namespace sysinfo_collector {

CaldraOSInfoCollector::CaldraOSInfoCollector() : BaseCollector("caldraos_info") {}

CollectorData CaldraOSInfoCollector::collect() { return {}; }

}  // namespace sysinfo_collector
