#include "sysinfo_collector/detail/line_count.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector::detail {

namespace {

std::string invalid_at(std::uint64_t offset) {
  return "invalid UTF-8 text at offset " + to_decimal(static_cast<std::int64_t>(offset));
}

// Every CR and every LF ends a line, except an LF right after a CR (one CR
// LF ending); `after_cr`: the previous block ended in a CR.
std::int64_t line_ends(const char* begin, const char* end, bool after_cr) {
  std::int64_t endings = std::count(begin, end, '\n');
  if (after_cr && begin[0] == '\n') --endings;
  for (const char* cr = begin;
       (cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr))));
       ++cr) {
    ++endings;
    if (cr + 1 < end && cr[1] == '\n') --endings;
  }
  return endings;
}

}  // namespace

std::string LineCount::feed(const unsigned char* data, std::size_t size) {
  if (size == 0) return {};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lines_ += line_ends(text.data(), text.data() + size, after_cr_);
  after_cr_ = text.back() == '\r';
  open_line_ = text.back() != '\n' && text.back() != '\r';

  std::size_t i = 0;
  if (carried_ > 0) {
    std::string joined(carry_, carried_);
    joined.append(text.substr(0, sizeof carry_ - carried_));
    std::size_t pos = 0;
    char32_t cp = 0;
    if (!decode_utf8(joined, pos, cp)) {
      if (joined.size() == sizeof carry_) return invalid_at(offset_ - carried_);
      std::memcpy(carry_, joined.data(), joined.size());  // still cut short
      carried_ = joined.size();
      offset_ += size;
      return {};
    }
    i = pos - carried_;
    carried_ = 0;
  }
  while (i < size) {
    // Runs of ASCII, the bulk of any log, go eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t pos = i;
    char32_t cp = 0;
    if (decode_utf8(text, pos, cp)) {
      i = pos;
    } else if (size - i < sizeof carry_) {
      // Perhaps completed by the next block.
      carried_ = size - i;
      std::memcpy(carry_, data + i, carried_);
      break;
    } else {
      return invalid_at(offset_ + i);
    }
  }
  offset_ += size;
  return {};
}

std::string LineCount::finish() const {
  return carried_ == 0 ? std::string() : invalid_at(offset_ - carried_);
}

std::int64_t LineCount::total() const { return lines_ + (open_line_ ? 1 : 0); }

}  // namespace sysinfo_collector::detail
