#include "sysinfo_collector/detail/unicode.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "sysinfo_collector/detail/text.hpp"

namespace sysinfo_collector::detail {

namespace {

struct WordRange {
  char32_t first;
  char32_t last;
};

constexpr WordRange kWordRanges[] = {
#include "sysinfo_collector/detail/word_table.inc"
};

struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "sysinfo_collector/detail/case_table.inc"

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <std::size_t N>
char32_t map_case(const CaseMapping (&table)[N], char32_t cp) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return (it != std::end(table) && it->from == cp) ? it->to : cp;
}

template <class Map>
std::string map_text(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t cp = 0;
    if (decode_utf8(text, pos, cp)) {
      append_utf8(out, map(cp));
    } else {
      out.push_back(text[start]);  // not UTF-8: the byte stays
      pos = start + 1;
    }
  }
  return out;
}

}  // namespace

bool is_word_char(char32_t cp) {
  // The first range that does not end before cp is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(kWordRanges), std::end(kWordRanges), cp,
                                    [](const WordRange& r, char32_t c) { return r.last < c; });
  return it != std::end(kWordRanges) && it->first <= cp;
}

char32_t to_lower(char32_t cp) { return map_case(kLowerCase, cp); }
char32_t to_upper(char32_t cp) { return map_case(kUpperCase, cp); }

std::u32string decode_utf8_text(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    if (!decode_utf8(text, pos, cp)) {
      throw std::runtime_error("invalid UTF-8 at byte " + to_decimal(static_cast<std::int64_t>(pos)));
    }
    out.push_back(cp);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string lower_text(std::string_view text) { return map_text(text, to_lower); }
std::string upper_text(std::string_view text) { return map_text(text, to_upper); }

}  // namespace sysinfo_collector::detail
