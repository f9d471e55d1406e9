#pragma once
// The collector of the module kvm_detection: whether the machine is virtual.

#include <memory>
#include <string>
#include <string_view>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector::detail {
class SystemAccess;  // detail/system_access.hpp
}  // namespace sysinfo_collector::detail

namespace sysinfo_collector {

// Whether the machine is virtual: architecture checks (DMI vendors on
// aarch64; CPU model, lscpu and clock source elsewhere) and systemd-detect-virt,
// combined into kvm 1 (virtual), 0 (physical) or -1 (undetermined), with the
// check that fired as detection_method. When a file that exists cannot be
// read, kvm -1, error and detection_method "error".
class SYSINFO_COLLECTOR_EXPORT KvmDetectionCollector : public BaseCollector {
 public:
  // The module key, and this collector's name().
  static constexpr std::string_view kModuleKey = "kvm_detection";

  // Reads the running system.
  KvmDetectionCollector();
  // Reads files through `system` (tests pass a fixture tree).
  SYSINFO_COLLECTOR_NO_EXPORT explicit KvmDetectionCollector(
      std::shared_ptr<const detail::SystemAccess> system);

  // Never throws, but lets the console interrupt pass.
  CollectorData collect() override;
  bool is_available() override;

 private:
  SYSINFO_COLLECTOR_NO_EXPORT bool _is_kvm_vm();
  // The architecture lscpu names, or "unknown".
  SYSINFO_COLLECTOR_NO_EXPORT std::string _get_architecture();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_arm_vm();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_x86_vm();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_cpu_model();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_lscpu_kvm();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_clocksource_kvm();
  SYSINFO_COLLECTOR_NO_EXPORT bool _check_systemd_detect_virt();
  // The trimmed content, or empty when the file does not exist. Throws when
  // it exists but cannot be read: that fails the whole detection.
  SYSINFO_COLLECTOR_NO_EXPORT std::string _read_dmi_file(const char* filepath);

  std::shared_ptr<const detail::SystemAccess> system_;
  // The check that fired last; kept across calls of collect.
  std::string _detection_method = "none";
};

}  // namespace sysinfo_collector
