#pragma once
// An independent reading of UTF-8, written from the table of well-formed byte
// sequences rather than from the decoder under test, so that the two can be
// compared: the text as units, each a code point or one stray byte.

#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzz {

struct Unit {
  std::size_t offset;
  std::size_t length;
  char32_t cp;  // the code point; meaningless for a stray byte
  bool valid;
};

// The length of the well-formed sequence at `pos`, or 0.
inline std::size_t well_formed_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100U;
  };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 == 0xED) return in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) {
    return in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  if (in(b0, 0xF1, 0xF3)) {
    return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  if (b0 == 0xF4) {
    return in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

inline std::vector<Unit> units(std::string_view text) {
  std::vector<Unit> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = well_formed_length(text, pos);
    if (length == 0) {
      out.push_back({pos, 1, 0, false});
      ++pos;
      continue;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    char32_t cp = 0;
    switch (length) {
      case 1: cp = byte(0); break;
      case 2: cp = ((byte(0) & 0x1FU) << 6) | (byte(1) & 0x3FU); break;
      case 3: cp = ((byte(0) & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU); break;
      default:
        cp = ((byte(0) & 0x07U) << 18) | ((byte(1) & 0x3FU) << 12) | ((byte(2) & 0x3FU) << 6) |
             (byte(3) & 0x3FU);
    }
    out.push_back({pos, length, cp, true});
    pos += length;
  }
  return out;
}

// The white-space set, listed out again rather than taken from the library.
inline bool reference_space(char32_t cp) {
  constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                  0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                  0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                  0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t space : kSpaces) {
    if (cp == space) return true;
  }
  return false;
}

inline bool is_space_unit(const Unit& unit) { return unit.valid && reference_space(unit.cp); }

}  // namespace fuzz
