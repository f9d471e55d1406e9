#pragma once
// The collector of the module caldraos_info: the operating-system release
// and the kernel release with its architecture.

#include <memory>
#include <string>
#include <string_view>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector::detail {
class SystemAccess;  // detail/system_access.hpp
}  // namespace sysinfo_collector::detail

namespace sysinfo_collector {

// The operating-system release (the first release file that exists and
// reads), the kernel release ("uname -r"), the machine architecture (uname(2),
// "uname -m" as fall-back) and the kernel release with its architecture.
// Keys, each only when non-empty: release, kernel_version, arch, kernel_arch.
class SYSINFO_COLLECTOR_EXPORT CaldraOSInfoCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "caldraos_info";

  // Reads the running system.
  CaldraOSInfoCollector();
  // Reads files and the machine field through `system` (tests pass a fixture tree).
  SYSINFO_COLLECTOR_NO_EXPORT explicit CaldraOSInfoCollector(
      std::shared_ptr<const detail::SystemAccess> system);

  // Never throws, but lets the console interrupt pass.
  CollectorData collect() override;
  bool is_available() override;
  // True when the map holds release, kernel_version or arch.
  bool validate_data(const CollectorData& data) override;

 private:
  // Each returns the empty text when nothing was found.
  SYSINFO_COLLECTOR_NO_EXPORT std::string _get_caldraos_release();
  SYSINFO_COLLECTOR_NO_EXPORT std::string _get_kernel_info();
  SYSINFO_COLLECTOR_NO_EXPORT std::string _get_architecture_info();
  SYSINFO_COLLECTOR_NO_EXPORT std::string _generate_kernel_arch(const std::string& kernel_version,
                                                                const std::string& arch);
  SYSINFO_COLLECTOR_NO_EXPORT bool _kernel_contains_arch(const std::string& kernel_version,
                                                         const std::string& arch);

  std::shared_ptr<const detail::SystemAccess> system_;
};

}  // namespace sysinfo_collector
