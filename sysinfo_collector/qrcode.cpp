#include "sysinfo_collector/qrcode.hpp"

namespace sysinfo_collector {

// Placeholder until the QR output lands.
QrData generate_qr_code_data(const SystemInfo& /*system_info*/, const CollectionReport& /*results*/) {
  return {};
}

QRCodeGenerator::QRCodeGenerator() : logger_(&log::get_logger("qrcode")) {}

QrResult QRCodeGenerator::create_qr_code(QrData& /*data*/, std::string_view /*output_path*/) {
  return {std::nullopt, 0};
}

std::string QRCodeGenerator::generate_ascii_qr(std::string_view /*data*/) const { return {}; }

void QRCodeGenerator::_print_ascii_qr(std::string_view /*qr_text*/) const {}

QrResult create_qr_code(QrData& data, std::string_view output_path) {
  return QRCodeGenerator().create_qr_code(data, output_path);
}

}  // namespace sysinfo_collector
