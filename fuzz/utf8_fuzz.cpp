// UTF-8 decoding: decode_utf8 and is_valid_utf8 against an independent
// reading from the table of well-formed sequences. Every text the system
// reads (configuration, release files, program output) passes through them.

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace detail = sysinfo_collector::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<fuzz::Unit> units = fuzz::units(text);

  bool all_valid = true;
  for (const fuzz::Unit& unit : units) {
    std::size_t pos = unit.offset;
    char32_t cp = 0xFFFFFFFF;
    const bool ok = detail::decode_utf8(text, pos, cp);
    FUZZ_CHECK(ok == unit.valid);
    if (ok) {
      FUZZ_CHECK(pos == unit.offset + unit.length);
      FUZZ_CHECK(cp == unit.cp);
    } else {
      FUZZ_CHECK(pos == unit.offset);  // a failed decode does not move
      all_valid = false;
    }
  }
  FUZZ_CHECK(detail::is_valid_utf8(text) == all_valid);

  // At the end of the text nothing decodes.
  std::size_t end = text.size();
  char32_t cp = 0;
  FUZZ_CHECK(!detail::decode_utf8(text, end, cp) && end == text.size());
  return 0;
}
