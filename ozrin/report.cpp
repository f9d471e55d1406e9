#include "ozrin/report.hpp"

#include <cerrno>
#include <exception>
#include <iostream>
#include <ostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "sysinfo_collector/qrcode.hpp"
#include "sysinfo_collector/version.hpp"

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
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&](unsigned char code) {
    shown += "\\x";
    shown += kHex[code >> 4U];
    shown += kHex[code & 0xFU];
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

// Flushes `out` and returns 0, or the error of the write that failed, as the
// failed write left errno (EIO when it left none).
int flush_error(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out.good()) return 0;
  return errno != 0 ? errno : EIO;
}

// A report that could not be written is not a completed run.
int write_failed(int error) {
  std::cerr << "ozrin: cannot write to standard output: " << std::generic_category().message(error)
            << '\n'
            << std::flush;
  return 1;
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
    if (key == "caldraos_info") {
      info.release = text_or_unknown(data, "release");
      kernel_version = text_or_unknown(data, "kernel_version");
      info.kernel_arch = text_or_unknown(data, "kernel_arch");
    } else if (key == "hardware_info") {
      cpu_long = text_or_unknown(data, "cpu");
      info.cpu = text_or_unknown(data, "cpu_qr");
      info.memory = text_or_unknown(data, "memory");
    } else if (key == "time_info") {
      info.time = text_or_unknown(data, "full_time");
    } else if (key == "kvm_detection") {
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

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that writing to a closed standard output still fails.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) return;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

sc::ConfigValue setup_logging(const sc::ConfigManager& config_manager) {
  sc::log::set_root_level(sc::log::kSilent);
  return config_manager.get_output_dir();
}

int run(std::ostream& out) {
  out << "ozrin " << sc::VERSION << '\n';
  if (const int error = flush_error(out)) return write_failed(error);
  const sc::log::Logger& logger = sc::log::get_logger("ozrin");
  try {
    const sc::ConfigManager config_manager;
    const sc::ConfigValue output_dir = setup_logging(config_manager);
    config_manager.log_config_info();
    logger.info("CaldraOS System Information Collector started");
    logger.info("========================================");
    logger.info("Starting system information collection");

    const sc::CollectionReport report = sc::collect_system_info(config_manager);
    logger.info("Collection completed: " + std::to_string(report.success_count) + " successful, " +
                std::to_string(report.failed_count) + " failed");

    const sc::SystemInfo info = display_system_info(report, out);
    if (const int error = flush_error(out)) return write_failed(error);
    sc::throw_if_interrupted();

    sc::QrData qr_data = sc::generate_qr_code_data(info, report);
    sc::QRCodeGenerator generator;
    const auto [path, data_size] = generator.create_qr_code(qr_data, sc::to_text(output_dir));
    if (data_size > 0) {
      logger.info("QR Code data size: " + std::to_string(data_size) + " bytes");
    } else {
      logger.warning("QR Code generation failed");
    }
    // The QR block went to standard output itself; a failure to draw it for
    // its own reasons still ends a completed run, a failed write does not.
    if (const int error = flush_error(out)) return write_failed(error);
    if (const int error = flush_error(std::cout)) return write_failed(error);
    sc::throw_if_interrupted();  // an interrupt while the symbol was drawn
    return 0;
  } catch (const sc::Interrupted&) {
    out << "\nOperation cancelled\n" << std::flush;
    return 1;
  } catch (const std::exception& e) {
    logger.error(std::string("Error: ") + e.what());
    out << "Error: " << e.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace ozrin
