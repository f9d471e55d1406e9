// The QR payload: release cleaning and the payload builder on any field map.
// The input's NUL-separated pieces are keys and values in turn; a value that
// starts with byte 0x01 and reads as a whole number after it is a number.
// The payload must equal its expected lines joined by line feeds.

#include <string>

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "sysinfo_collector/detail/qr_payload.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

namespace {

std::string remove_each(std::string_view text, std::string_view needle) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, needle.size()) == needle) {
      pos += needle.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

void check_clean_release(std::string_view release) {
  const std::string cleaned = detail::clean_release(release);
  // The words of the release with both names removed, joined by one blank.
  std::string expected;
  for (const std::string& word :
       detail::split_whitespace(remove_each(remove_each(release, "Server"), "(Final)"))) {
    if (!expected.empty()) expected += ' ';
    expected += word;
  }
  FUZZ_CHECK(cleaned == expected);
  FUZZ_CHECK(detail::trim(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.find("  ") == std::string::npos);
  const auto units = fuzz::units(cleaned);
  for (const fuzz::Unit& unit : units) {
    if (fuzz::is_space_unit(unit)) FUZZ_CHECK(unit.cp == U' ');
  }
  if (detail::is_valid_utf8(release)) FUZZ_CHECK(detail::is_valid_utf8(cleaned));
}

std::string_view short_key(std::string_view key) {
  if (key == "time") return "Time";
  if (key == "release") return "OS";
  if (key == "spec") return "Spec";
  if (key == "kernel_arch") return "Kernel";
  if (key == "kvm") return "Kvm";
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = fuzz::pieces(fuzz::as_text(data, size));

  sc::QrData map;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string_view value = pieces[i + 1];
    std::optional<std::int64_t> number;
    if (!value.empty() && value.front() == '\x01') {
      number = detail::parse_whole_number(value.substr(1));
    }
    if (number) {
      map.set(pieces[i], *number);
    } else {
      map.set(pieces[i], std::string(value));
    }
  }
  if (const sc::DataValue* release = map.find("release"))
    check_clean_release(sc::to_text(*release));

  // What the map must hold afterwards.
  sc::QrData expected = map;
  if (sc::DataValue* release = expected.find("release")) {
    *release = detail::clean_release(sc::to_text(*release));
  }
  const sc::DataValue* cpu = map.find("cpu");
  const sc::DataValue* memory = map.find("memory");
  if (cpu && memory) {
    expected.set("spec", sc::to_text(*cpu) + " | " + sc::to_text(*memory));
  } else if (cpu || memory) {
    expected.set("spec", sc::to_text(cpu ? *cpu : *memory));
  }

  std::vector<std::string> lines;
  for (std::string_view key : {"time", "release", "spec", "kernel_arch", "kvm"}) {
    if (const sc::DataValue* value = expected.find(key)) {
      lines.push_back(std::string(short_key(key)) + ":" + sc::to_text(*value));
    }
  }
  for (const auto& [key, value] : expected) {
    if (short_key(key) != key || key == "cpu" || key == "memory") continue;
    lines.push_back(key + ":" + sc::to_text(value));
  }
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty() || &line != &lines.front()) joined += '\n';
    joined += line;
  }

  const std::string payload = detail::build_qr_payload(map);
  FUZZ_CHECK(payload == joined);
  FUZZ_CHECK(map == expected);
  return 0;
}
