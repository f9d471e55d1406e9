#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo_collector/base.hpp"

namespace sysinfo_collector::detail {
class SystemAccess;  // detail/system_access.hpp
struct CpuInfo;      // detail/parsers.hpp
}  // namespace sysinfo_collector::detail

namespace sysinfo_collector {

// The CPU (vendor, model name and processor count from "lscpu") and the total
// memory (MemTotal of /proc/meminfo). Keys: cpu (long form), cpu_qr (short
// form), both or neither; memory ("15.55 GB") when found.
class HardwareInfoCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "hardware_info";

  // Reads the running system.
  HardwareInfoCollector();
  // Reads files through `system` (tests pass a fixture tree).
  explicit HardwareInfoCollector(std::shared_ptr<const detail::SystemAccess> system);

  // Never throws, but lets the console interrupt pass.
  CollectorData collect() override;

 private:
  // Empty when lscpu fails or names no vendor or count.
  std::optional<detail::CpuInfo> _get_cpu_info();
  // "15.55 GB", or empty when nothing was found.
  std::string _get_memory_info();

  std::shared_ptr<const detail::SystemAccess> system_;
};

}  // namespace sysinfo_collector
