// The reading of lscpu's output: the CPU texts of the hardware collector and
// the architecture of the virtual-machine check, compared with a plain
// reading of the same rules. Neither may raise on any output.

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "sysinfo_collector/detail/parsers.hpp"
#include "sysinfo_collector/detail/text.hpp"

namespace detail = sysinfo_collector::detail;

namespace {

std::optional<detail::CpuInfo> reference_cpu(std::string_view output) {
  std::string count;
  std::string vendor;
  std::string model;
  for (std::string_view raw : fuzz::split_at(output, '\n')) {
    const std::string_view line = detail::trim(raw);
    const auto value = [&] {
      const std::size_t colon = line.find(':');
      return std::string(detail::trim(line.substr(colon + 1)));
    };
    // The first test that applies takes the line.
    if (line.find("CPU(s):") != std::string_view::npos && count.empty()) {
      count = value();
    } else if (line.find("Vendor ID:") != std::string_view::npos && vendor.empty()) {
      vendor = value();
    } else if (line.find("Model name:") != std::string_view::npos && model.empty()) {
      model = value();
    }
  }
  if (vendor.empty() || count.empty()) return std::nullopt;
  detail::CpuInfo info;
  info.qr_info = vendor + " (" + count + " C)";
  info.full_info = model.empty() ? info.qr_info : vendor + " " + model + " (" + count + " cores)";
  return info;
}

std::optional<std::string> reference_architecture(std::string_view output) {
  for (std::string_view line : fuzz::split_at(output, '\n')) {
    if (line.find("Architecture") == std::string_view::npos) continue;
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    return std::string(detail::trim(line.substr(first + 1, second - (first + 1))));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The command runner hands over text with universal line ends.
  const std::string output = detail::normalize_newlines(fuzz::as_text(data, size));
  FUZZ_CHECK(detail::parse_lscpu(output) == reference_cpu(output));
  FUZZ_CHECK(detail::lscpu_architecture(output) == reference_architecture(output));
  return 0;
}
