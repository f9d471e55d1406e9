#pragma once
// The QR payload and the drawing of its symbol on the console.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

// The QR field map: data key to text or whole number, in insertion order.
using QrData = OrderedMap<DataValue>;

// (file path, payload size): the path is always absent, no file is written;
// the size is the payload's UTF-8 byte count, 0 after a failure.
using QrResult = std::pair<std::optional<std::string>, std::size_t>;

// The six SystemInfo entries in order, with `time` replaced by the time
// module's short date ("unknown" when that module is absent or failed).
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT QrData
generate_qr_code_data(const SystemInfo& system_info, const CollectionReport& results);

class SYSINFO_COLLECTOR_EXPORT QRCodeGenerator {
 public:
  QRCodeGenerator();

  // Builds the payload from `data` (cleaning `release` and setting `spec` in
  // place), prints the QR block and returns its size. `output_path` is
  // accepted and not used.
  QrResult create_qr_code(QrData& data, std::string_view output_path);

  // A drawing of the symbol at level M: "██" per dark module, two blanks per
  // light one, rows joined by line feeds; "QR code generation failed: {e}" on failure.
  [[nodiscard]] std::string generate_ascii_qr(std::string_view data) const;

  // Prints the empty line, the header and the symbol at level L on standard
  // output; an encoder or output failure prints "Failed to print ASCII QR: {e}".
  void _print_ascii_qr(std::string_view qr_text) const;

 private:
  const log::Logger* logger_;
};

// Constructs a QRCodeGenerator and calls its create_qr_code.
SYSINFO_COLLECTOR_EXPORT QrResult create_qr_code(QrData& data, std::string_view output_path);

}  // namespace sysinfo_collector
