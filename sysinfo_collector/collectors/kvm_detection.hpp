#pragma once

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector {

// Placeholder until the collector lands: finds nothing.
class KvmDetectionCollector : public BaseCollector {
 public:
  KvmDetectionCollector();
  CollectorData collect() override;
};

}  // namespace sysinfo_collector
