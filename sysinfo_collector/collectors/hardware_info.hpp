#pragma once
// The collector of the module hardware_info: the CPU and the total memory.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector::detail {
class SystemAccess;  // detail/system_access.hpp
struct CpuInfo;      // detail/parsers.hpp
}  // namespace sysinfo_collector::detail

namespace sysinfo_collector {

// The CPU (vendor, model name and processor count from "lscpu") and the total
// memory (MemTotal of /proc/meminfo). Keys: cpu (long form), cpu_qr (short
// form), both or neither; memory ("15.55 GB") when found.
class SYSINFO_COLLECTOR_EXPORT HardwareInfoCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "hardware_info";

  // Reads the running system.
  HardwareInfoCollector();
  // Reads files through `system` (tests pass a fixture tree).
  SYSINFO_COLLECTOR_NO_EXPORT explicit HardwareInfoCollector(
      std::shared_ptr<const detail::SystemAccess> system);

  // Never throws, but lets the console interrupt pass.
  CollectorData collect() override;

 private:
  // Empty when lscpu fails or names no vendor or count.
  SYSINFO_COLLECTOR_NO_EXPORT std::optional<detail::CpuInfo> _get_cpu_info();
  // "15.55 GB", or empty when nothing was found.
  SYSINFO_COLLECTOR_NO_EXPORT std::string _get_memory_info();

  std::shared_ptr<const detail::SystemAccess> system_;
};

}  // namespace sysinfo_collector
