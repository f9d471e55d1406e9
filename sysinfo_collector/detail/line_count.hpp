#pragma once
// The line count of a log that is read in blocks: UTF-8 validation by the
// rules of decode_utf8 and universal line ends, both carried across the
// block boundaries.

#include <cstddef>
#include <cstdint>
#include <string>

namespace sysinfo_collector::detail {

// LF, CR LF and a lone CR each end a line; a last line without an ending
// counts; an empty text has 0 lines.
class LineCount {
 public:
  // Empty while the text is valid UTF-8 so far; otherwise what is wrong
  // ("invalid UTF-8 text at offset N").
  std::string feed(const unsigned char* data, std::size_t size);
  // Empty when the text ended on a whole character.
  [[nodiscard]] std::string finish() const;
  [[nodiscard]] std::int64_t total() const;

 private:
  // A character cut by the end of a block waits here for the next one.
  char carry_[4] = {};
  std::size_t carried_ = 0;
  std::uint64_t offset_ = 0;  // of the block being fed
  std::int64_t lines_ = 0;
  bool after_cr_ = false;
  bool open_line_ = false;
};

}  // namespace sysinfo_collector::detail
