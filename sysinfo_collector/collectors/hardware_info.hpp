#pragma once

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector {

// Placeholder until the collector lands: finds nothing.
class HardwareInfoCollector : public BaseCollector {
 public:
  HardwareInfoCollector();
  CollectorData collect() override;
};

}  // namespace sysinfo_collector
