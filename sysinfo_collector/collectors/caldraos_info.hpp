#pragma once

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector {

// Placeholder until the collector lands: finds nothing.
class CaldraOSInfoCollector : public BaseCollector {
 public:
  CaldraOSInfoCollector();
  CollectorData collect() override;
};

}  // namespace sysinfo_collector
