#pragma once
// The steps of the QR payload, open to tests without printing a symbol.

#include <string>
#include <string_view>

#include "sysinfo_collector/qrcode.hpp"

namespace sysinfo_collector::detail {

// "Server" then "(Final)" removed, each in one left-to-right scan of
// non-overlapping, case-sensitive matches (also inside words), then white
// space trimmed and every inner run of it made one blank:
// "Example Linux Server 9.2 (Final)" gives "Example Linux 9.2".
[[nodiscard]] std::string clean_release(std::string_view release);

// Cleans `release` and sets `spec` in `data` (in place), and returns the
// payload: the lines "{short_key}:{value}" of the display order first, then
// every further key in map order except `cpu` and `memory`, joined by line
// feeds with none after the last.
[[nodiscard]] std::string build_qr_payload(QrData& data);

}  // namespace sysinfo_collector::detail
