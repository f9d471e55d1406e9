// The QR payload: release cleaning and the payload builder on any field map.
// The input's NUL-separated pieces are keys and values in turn; a value that
// starts with byte 0x01 and reads as a whole number after it is a number.
//
// The payload is checked by what it must be, not rebuilt the way the code
// builds it: every line maps back to one entry of the map as the builder
// leaves it ("{label}:{value}", the label the short key of a display key or
// the key itself), every entry but cpu and memory has its line, the display
// keys' lines come first in display order and the others follow in map
// order; and the map changes only where the builder may change it.

#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "sysinfo_collector/detail/qr_payload.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

namespace {

// The display order and its short keys, listed here rather than taken from
// the library.
struct Label {
  std::string_view key;
  std::string_view short_key;
};
constexpr Label kDisplay[] = {
    {"time", "Time"}, {"release", "OS"}, {"spec", "Spec"}, {"kernel_arch", "Kernel"}, {"kvm", "Kvm"}};

std::ptrdiff_t display_rank(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kDisplay); ++i) {
    if (kDisplay[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string line_of(std::string_view key, const sc::DataValue& value) {
  const std::ptrdiff_t rank = display_rank(key);
  const std::string_view label = rank >= 0 ? kDisplay[rank].short_key : key;
  return std::string(label) + ":" + sc::to_text(value);
}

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

// The map after the builder: the same keys in the same order ("spec" possibly
// added at the end), release cleaned, "spec" set from cpu and memory when
// either is held, every other value untouched.
void check_map_changes(const sc::QrData& before, const sc::QrData& after) {
  const sc::DataValue* cpu = before.find("cpu");
  const sc::DataValue* memory = before.find("memory");
  std::size_t index = 0;
  for (const auto& [key, value] : after) {
    const bool added = index >= before.size();
    if (added) {
      FUZZ_CHECK(key == "spec" && before.find("spec") == nullptr);
    } else {
      FUZZ_CHECK(key == std::next(before.begin(), static_cast<std::ptrdiff_t>(index))->first);
    }
    const sc::DataValue* old = before.find(key);
    if (key == "release") {
      FUZZ_CHECK(value == sc::DataValue(detail::clean_release(sc::to_text(*old))));
    } else if (key == "spec" && (cpu || memory)) {
      const std::string parts[] = {cpu ? sc::to_text(*cpu) : "", memory ? sc::to_text(*memory) : ""};
      FUZZ_CHECK(sc::to_text(value) ==
                 (cpu && memory ? parts[0] + " | " + parts[1] : cpu ? parts[0] : parts[1]));
    } else {
      FUZZ_CHECK(old != nullptr && *old == value);
    }
    ++index;
  }
  FUZZ_CHECK(after.size() == before.size() + ((cpu || memory) && !before.find("spec") ? 1 : 0));
}

void check_payload(const std::string& payload, const sc::QrData& after) {
  // The line each entry must have, display keys by rank, the rest in map order.
  std::vector<std::string> display(std::size(kDisplay));
  std::vector<std::string> further;
  bool line_feed_inside = false;
  for (const auto& [key, value] : after) {
    if (key == "cpu" || key == "memory") continue;  // they travel inside "spec" only
    std::string line = line_of(key, value);
    line_feed_inside = line_feed_inside || line.find('\n') != std::string::npos;
    const std::ptrdiff_t rank = display_rank(key);
    (rank >= 0 ? display[rank] : further.emplace_back()) = std::move(line);
  }
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (after.find(kDisplay[i].key)) wanted.push_back(display[i]);
  }
  wanted.insert(wanted.end(), further.begin(), further.end());

  if (wanted.empty()) {
    FUZZ_CHECK(payload.empty());
    return;
  }
  if (line_feed_inside) {
    // Lines are no longer told apart by line feeds: every line is still
    // there, and the payload holds nothing else.
    std::size_t length = wanted.size() - 1;
    for (const std::string& line : wanted) {
      FUZZ_CHECK(payload.find(line) != std::string::npos);
      length += line.size();
    }
    FUZZ_CHECK(payload.size() == length);
    return;
  }
  // Each line maps back to exactly one entry, in the order above; no line
  // names cpu or memory, and none is left over.
  const std::vector<std::string_view> lines = fuzz::split_at(payload, '\n');
  FUZZ_CHECK(lines.size() == wanted.size());
  for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == wanted[i]);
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

  const sc::QrData before = map;
  const std::string payload = detail::build_qr_payload(map);
  check_map_changes(before, map);
  check_payload(payload, map);
  return 0;
}
