#include "ozrin/report.hpp"

#include <ostream>

#include "sysinfo_collector/collectors/caldraos_info.hpp"
#include "sysinfo_collector/collectors/hardware_info.hpp"
#include "sysinfo_collector/collectors/kvm_detection.hpp"
#include "sysinfo_collector/collectors/time_info.hpp"
#include "sysinfo_collector/detail/text.hpp"

namespace ozrin {

namespace sc = sysinfo_collector;

namespace {

// The text of `key` in a successful module's data; "Unknown" when missing.
std::string text_or_unknown(const sc::CollectorData& data, std::string_view key) {
  const sc::DataValue* value = data.find(key);
  return value ? sc::to_text(*value) : std::string("Unknown");
}

// Collected text shown on the console with its control characters (C0, DEL
// and C1, all but the tab) written as \xNN: a release file, `uname -r` or a
// CPU brand string that a hypervisor chose must not drive the operator's
// terminal or forge report lines. The QR payload keeps the real text.
std::string visible(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&](unsigned char code) {
    shown += "\\x";
    sc::detail::append_hex(shown, code);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, two bytes in UTF-8.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      shown += text[i];
    }
  }
  return shown;
}

std::string_view kvm_display(std::int64_t kvm) {
  if (kvm == 1) return "Virtual Machine";
  if (kvm == 0) return "Physical Machine";
  return "Unknown";
}

}  // namespace

sc::SystemInfo display_system_info(const sc::CollectionReport& report, std::ostream& out) {
  out << "\n=== System Information ===\n";

  sc::SystemInfo info;
  std::string kernel_version;
  std::string cpu_long;
  for (const auto& [key, entry] : report.results) {
    if (!entry.success) continue;
    static const sc::CollectorData kNoData;
    const sc::CollectorData& data = entry.data ? *entry.data : kNoData;
    if (key == sc::CaldraOSInfoCollector::kModuleKey) {
      info.release = text_or_unknown(data, "release");
      kernel_version = text_or_unknown(data, "kernel_version");
      info.kernel_arch = text_or_unknown(data, "kernel_arch");
    } else if (key == sc::HardwareInfoCollector::kModuleKey) {
      cpu_long = text_or_unknown(data, "cpu");
      info.cpu = text_or_unknown(data, "cpu_qr");
      info.memory = text_or_unknown(data, "memory");
    } else if (key == sc::TimeInfoCollector::kModuleKey) {
      info.time = text_or_unknown(data, "full_time");
    } else if (key == sc::KvmDetectionCollector::kModuleKey) {
      const sc::DataValue* kvm = data.find("kvm");
      const auto* number = kvm ? std::get_if<std::int64_t>(kvm) : nullptr;
      info.kvm = number ? *number : -1;
    }
  }
  // An empty kernel_arch falls back to the kernel release; "Unknown" stays.
  if (info.kernel_arch.empty()) info.kernel_arch = kernel_version;

  out << "Release: " << visible(info.release) << '\n'
      << "Kernel: " << visible(info.kernel_arch) << '\n'
      << "CPU: " << visible(cpu_long) << '\n'
      << "Memory: " << visible(info.memory) << '\n'
      << "KVM: " << kvm_display(info.kvm) << '\n'
      << "Time: " << visible(info.time) << '\n';
  return info;
}

}  // namespace ozrin
