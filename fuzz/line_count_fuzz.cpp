// The log rotator's line counter on a file of any content: LF, CR LF and a
// lone CR each end a line, a last line without an ending counts, and a file
// that is not UTF-8 counts 0 (logged, never raised). When the first byte has
// its high bit set, the input is placed so that it straddles the counter's
// 64 KiB block boundary, where a CR LF pair may be split.

#include <string>

#include "fuzz_check.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"
#include "sysinfo_collector/log.hpp"
#include "sysinfo_collector/log_rotation.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = [] {
    sc::log::set_root_level(sc::log::kSilent);
    return true;
  }();
  (void)silenced;

  const std::string_view input = fuzz::as_text(data, size);
  std::string content;
  if (!input.empty() && (static_cast<unsigned char>(input[0]) & 0x80U) != 0) {
    const std::size_t before_boundary = static_cast<unsigned char>(input[0]) & 0x0FU;
    content.assign(65536 - before_boundary, 'x');
    content.append(input.substr(1));
  } else {
    content.assign(input);
  }
  const std::string path = fuzz::write_temp("app.log", content);

  std::int64_t expected = 0;
  if (detail::is_valid_utf8(content)) {
    const std::string text = detail::normalize_newlines(content);
    for (char c : text) expected += c == '\n' ? 1 : 0;
    if (!text.empty() && text.back() != '\n') ++expected;
  }
  FUZZ_CHECK(sc::LogRotator().count_log_lines(path) == expected);
  return 0;
}
