// The kernel-arch matcher: whether a kernel release already names the
// architecture. Input: the kernel release, a NUL, the architecture, a NUL,
// and bytes that choose which ASCII letters of the release change case.
// The answer must not change when only the ASCII letter case of the release
// does; the whole-word search must agree with a plain scan of every
// occurrence; only std::runtime_error (text that is not UTF-8) may escape.

#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "sysinfo_collector/detail/parsers.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace detail = sysinfo_collector::detail;

namespace {

std::string flip_ascii_case(std::string_view text, std::string_view mask) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool flip =
        mask.empty()
            ? true
            : (static_cast<unsigned char>(mask[i % mask.size()]) >> (i / mask.size() % 8)) & 1U;
    char& c = out[i];
    if (!flip) continue;
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool reference_whole_word(std::u32string_view text, std::u32string_view word) {
  const auto word_at = [&](std::size_t i) {
    return i < text.size() && detail::is_word_char(text[i]);
  };
  for (std::size_t pos = text.find(word); pos != std::u32string_view::npos;
       pos = text.find(word, pos + 1)) {
    const bool before = (pos == 0 ? false : word_at(pos - 1)) != word_at(pos);
    const std::size_t end = pos + word.size();
    const bool after = (end == 0 ? false : word_at(end - 1)) != word_at(end);
    if (before && after) return true;
  }
  return false;
}

std::optional<bool> names_arch(std::string_view kernel, std::string_view arch) {
  try {
    return detail::kernel_names_arch(kernel, arch);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = fuzz::pieces(fuzz::as_text(data, size));
  const std::string_view kernel = pieces[0];
  const std::string_view arch = pieces.size() > 1 ? pieces[1] : std::string_view("x86_64");
  const std::string_view mask = pieces.size() > 2 ? pieces[2] : std::string_view();

  const bool valid = detail::is_valid_utf8(kernel) && detail::is_valid_utf8(arch);
  const std::optional<bool> answer = names_arch(kernel, arch);
  FUZZ_CHECK(answer.has_value() == valid);
  if (!valid) return 0;

  // Letter case of the kernel release does not matter.
  FUZZ_CHECK(names_arch(flip_ascii_case(kernel, mask), arch) == answer);
  FUZZ_CHECK(names_arch(detail::ascii_upper(kernel), arch) == answer);
  FUZZ_CHECK(names_arch(detail::ascii_lower(kernel), arch) == answer);

  // The same answer from a plain scan over every candidate.
  const std::u32string text = detail::decode_utf8_text(detail::lower_text(kernel));
  bool expected = false;
  for (const std::string& candidate : detail::arch_candidates(arch)) {
    const std::u32string word = detail::decode_utf8_text(detail::lower_text(candidate));
    FUZZ_CHECK(detail::contains_whole_word(text, word) == reference_whole_word(text, word));
    expected = expected || reference_whole_word(text, word);
  }
  FUZZ_CHECK(*answer == expected);

  // A kernel release that is the architecture itself always names it, when
  // the architecture is made of word characters.
  const std::u32string arch_text = detail::decode_utf8_text(arch);
  bool all_word = !arch_text.empty();
  for (char32_t cp : arch_text) all_word = all_word && detail::is_word_char(cp);
  if (all_word) FUZZ_CHECK(names_arch(arch, arch) == true);
  return 0;
}
