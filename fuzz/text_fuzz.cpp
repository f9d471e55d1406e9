// The text helpers that every outside text goes through: trimming, splitting
// at white space, command splitting, universal line ends and ASCII case.
// Each is compared with a plain reading of the text as code points and stray
// bytes (a stray byte never counts as white space).

#include <string>

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace detail = sysinfo_collector::detail;

namespace {

void check_trim(std::string_view text, const std::vector<fuzz::Unit>& units) {
  std::size_t first = 0;
  std::size_t last = units.size();
  while (first < last && fuzz::is_space_unit(units[first])) ++first;
  while (last > first && fuzz::is_space_unit(units[last - 1])) --last;
  const std::size_t begin = first < last ? units[first].offset : text.size();
  const std::size_t end = first < last ? units[last - 1].offset + units[last - 1].length : begin;

  const std::string_view trimmed = detail::trim(text);
  // A view into the text itself, exactly the span between the outer runs of white space.
  if (first < last) {
    FUZZ_CHECK(trimmed.data() == text.data() + begin);
    FUZZ_CHECK(trimmed.size() == end - begin);
  } else {
    FUZZ_CHECK(trimmed.empty());
  }
  FUZZ_CHECK(detail::trim(trimmed) == trimmed);
}

std::vector<std::string> reference_fields(std::string_view text,
                                          const std::vector<fuzz::Unit>& units) {
  std::vector<std::string> fields;
  std::string field;
  bool open = false;
  for (const fuzz::Unit& unit : units) {
    if (fuzz::is_space_unit(unit)) {
      if (open) fields.push_back(field);
      field.clear();
      open = false;
    } else {
      field.append(text.substr(unit.offset, unit.length));
      open = true;
    }
  }
  if (open) fields.push_back(field);
  return fields;
}

std::string reference_newlines(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i] == '\r' ? '\n' : text[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<fuzz::Unit> units = fuzz::units(text);

  check_trim(text, units);

  const std::vector<std::string> fields = detail::split_whitespace(text);
  FUZZ_CHECK(fields == reference_fields(text, units));
  for (const std::string& field : fields) FUZZ_CHECK(!field.empty());

  // A command text is split the same way; quotes and backslashes mean nothing.
  FUZZ_CHECK(sysinfo_collector::Command(text).argv() == fields);

  const std::string unified = detail::normalize_newlines(text);
  FUZZ_CHECK(unified == reference_newlines(text));
  FUZZ_CHECK(unified.find('\r') == std::string::npos);
  FUZZ_CHECK(detail::normalize_newlines(unified) == unified);

  const std::string lower = detail::ascii_lower(text);
  const std::string upper = detail::ascii_upper(text);
  FUZZ_CHECK(lower.size() == text.size() && upper.size() == text.size());
  FUZZ_CHECK(detail::ascii_lower(upper) == lower && detail::ascii_upper(lower) == upper);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter) FUZZ_CHECK(lower[i] == text[i] && upper[i] == text[i]);  // UTF-8 bytes untouched
  }
  // Case changes keep UTF-8 valid or invalid alike.
  FUZZ_CHECK(detail::is_valid_utf8(lower) == detail::is_valid_utf8(text));
  return 0;
}
