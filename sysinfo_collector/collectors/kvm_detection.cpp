#include "sysinfo_collector/collectors/kvm_detection.hpp"

namespace sysinfo_collector {

KvmDetectionCollector::KvmDetectionCollector() : BaseCollector("kvm_detection") {}

CollectorData KvmDetectionCollector::collect() { return {}; }

}  // namespace sysinfo_collector
