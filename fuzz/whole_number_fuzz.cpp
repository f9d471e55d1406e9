// Whole numbers in configuration values: parse_whole_number accepts exactly
// an optional sign and decimal digits that fit 64 bits, and to_decimal
// writes back what it read.

#include <limits>

#include "fuzz_check.hpp"
#include "sysinfo_collector/detail/text.hpp"

namespace detail = sysinfo_collector::detail;

__extension__ using Wide = __int128;  // wide enough for every 20-digit value and its sign

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<std::int64_t> value = detail::parse_whole_number(text);

  // The reference: the form [+-]?[0-9]+, the value in 128 bits, then the range.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  bool form = pos < text.size();
  Wide exact = 0;
  bool huge = false;
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      form = false;
      break;
    }
    if (!huge) {
      exact = exact * 10 + (text[i] - '0');
      if (exact > (static_cast<Wide>(1) << 64)) huge = true;
    }
  }
  if (negative) exact = -exact;
  const bool fits = form && !huge && exact >= std::numeric_limits<std::int64_t>::min() &&
                    exact <= std::numeric_limits<std::int64_t>::max();

  FUZZ_CHECK(value.has_value() == fits);
  if (value) {
    FUZZ_CHECK(static_cast<Wide>(*value) == exact);
    const std::string written = detail::to_decimal(*value);
    FUZZ_CHECK(detail::parse_whole_number(written) == value);
  }
  return 0;
}
