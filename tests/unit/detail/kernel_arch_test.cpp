// The architecture-token matcher and the Unicode tables under it.

#include <gtest/gtest.h>

#include "sysinfo_collector/detail/parsers.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace detail = sysinfo_collector::detail;

namespace {

// What the collector stores as kernel_arch for a kernel release and an architecture.
std::string kernel_arch(const std::string& kernel, const std::string& arch) {
  return detail::kernel_names_arch(kernel, arch) ? kernel : kernel + "." + arch;
}

}  // namespace

TEST(KernelArch, WorkedExamplesHold) {
  struct Case {
    const char* kernel;
    const char* arch;
    const char* expected;
  };
  const Case cases[] = {
      {"6.6.30-1", "x86_64", "6.6.30-1.x86_64"},
      {"6.6.30-1.x86_64", "x86_64", "6.6.30-1.x86_64"},
      {"6.1.0-9-amd64", "x86_64", "6.1.0-9-amd64"},
      {"6.6.30-1.AARCH64", "aarch64", "6.6.30-1.AARCH64"},
      {"6.1.0-9-arm64", "aarch64", "6.1.0-9-arm64"},
      {"5.4.0-i686", "i386", "5.4.0-i686"},
      {"5.4.0-i386", "i686", "5.4.0-i386.i686"},
      {"6.6.30_x86_64", "x86_64", "6.6.30_x86_64.x86_64"},
      {"6.6.30-1.x86_64v2", "x86_64", "6.6.30-1.x86_64v2.x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " / " + c.arch);
    EXPECT_EQ(kernel_arch(c.kernel, c.arch), c.expected);
  }
}

TEST(KernelArch, BoundariesAroundTheToken) {
  struct Case {
    const char* kernel;
    const char* arch;
    bool names_it;
  };
  const Case cases[] = {
      // Neighbours that make a boundary.
      {"6.6-x86_64-generic", "x86_64", true},
      {"6.6.x86_64.el9", "x86_64", true},
      {"6.6+x86_64+debug", "x86_64", true},
      {"x86_64-6.6", "x86_64", true},      // start of the text
      {"6.6-x86_64", "x86_64", true},      // end of the text
      {"x86_64", "x86_64", true},          // the whole text
      {"6.6 x86_64", "x86_64", true},
      {"6.6~x64", "x86_64", true},         // second alias
      {"6.6-x86", "i386", true},
      {"6.6-x86_64\u00b7el9", "x86_64", true},  // U+00B7 middle dot: punctuation
      {"6.6-x86_64\u0301", "x86_64", true},     // combining acute accent: a mark, no word character
      {"6.6-x86_64\u24b6", "x86_64", true},     // circled A: a symbol, no word character
      // Neighbours that glue the token into a longer word.
      {"6.6_x86_64", "x86_64", false},
      {"6.6-x86_64_custom", "x86_64", false},
      {"6.6-ax86_64", "x86_64", false},
      {"6.6-x86_64b", "x86_64", false},
      {"6.6-9x86_64", "x86_64", false},
      {"6.6-x86_647", "x86_64", false},
      {"6.6-\u00e9x86_64", "x86_64", false},    // é
      {"6.6-x86_64\u0436", "x86_64", false},    // Cyrillic zhe
      {"6.6-\u4e2dx86_64", "x86_64", false},    // CJK ideograph
      {"6.6-x86_64\u0663", "x86_64", false},    // Arabic-Indic digit three
      {"6.6-x86_64\u00b2", "x86_64", false},    // superscript two: a number (No)
      {"6.6-\u00bcx86_64", "x86_64", false},    // vulgar fraction one quarter (No)
      {"6.6-amd64x", "x86_64", false},
      // Only a whole-word occurrence counts, wherever it is.
      {"6.6-x86_64v2-x86_64", "x86_64", true},
      {"x86_64v2.x86_64_x", "x86_64", false},
      // Letter case is ignored on both sides, for every script.
      {"6.6-X86_64", "x86_64", true},
      {"6.6-Amd64", "x86_64", true},
      {"6.6-arm64", "AArch64", false},     // no aliases unless the text is exact
      {"6.6-aarch64", "AArch64", true},
      {"6.6-amd64", "X86_64", false},
      {"6.6-x86_64", "X86_64", true},
      {"6.6-\u0416\u0423\u041a", "\u0436\u0443\u043a", true},  // ЖУК / жук
      // Architectures outside the alias table get no extra names.
      {"6.6-armv7l", "armv7l", true},
      {"6.6-arm", "armv7l", false},
      {"5.4.0-i386", "i686", false},
      {"", "x86_64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " / " + c.arch);
    EXPECT_EQ(detail::kernel_names_arch(c.kernel, c.arch), c.names_it);
  }
}

TEST(KernelArch, CandidatesInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::arch_candidates("x86_64"), (V{"x86_64", "x86_64", "X86_64", "amd64", "x64"}));
  EXPECT_EQ(detail::arch_candidates("aarch64"), (V{"aarch64", "aarch64", "AARCH64", "arm64"}));
  EXPECT_EQ(detail::arch_candidates("i386"), (V{"i386", "i386", "I386", "i686", "x86"}));
  EXPECT_EQ(detail::arch_candidates("X86_64"), (V{"X86_64", "x86_64", "X86_64"}));
  EXPECT_EQ(detail::arch_candidates("i686"), (V{"i686", "i686", "I686"}));
}

TEST(KernelArch, InvalidUtf8IsAFailureNotAMatch) {
  EXPECT_THROW((void)detail::kernel_names_arch("6.6-x86_64", "x86\xff"), std::runtime_error);
  EXPECT_THROW((void)detail::kernel_names_arch("6.6-\xc0\x80", "x86_64"), std::runtime_error);
}

TEST(WordChars, LettersAndDigitsOfEveryScriptAndUnderscore) {
  struct Case {
    char32_t cp;
    bool word;
  };
  const Case cases[] = {
      {U'_', true},      {U'a', true},      {U'Z', true},      {U'0', true},
      {U'9', true},      {U'-', false},     {U'.', false},     {U'+', false},
      {U' ', false},     {U'/', false},     {U'`', false},     {U'@', false},
      {0x00AA, true},    // feminine ordinal indicator (Lo)
      {0x00B2, true},    // superscript two (No)
      {0x00B5, true},    // micro sign (Ll)
      {0x00BC, true},    // one quarter (No)
      {0x00D7, false},   // multiplication sign (Sm)
      {0x0301, false},   // combining acute (Mn)
      {0x0663, true},    // Arabic-Indic three (Nd)
      {0x16EE, true},    // runic arlaug symbol (Nl)
      {0x2160, true},    // Roman numeral one (Nl)
      {0x2460, true},    // circled digit one (No)
      {0x24B6, false},   // circled capital A (So)
      {0x3400, true},    // first of a "<..., First>" range
      {0x4DBF, true},    // last of it
      {0x4DC0, false},   // hexagram, right after it
      {0xAC00, true},    {0xD7A3, true},    {0xD7A4, false},
      {0xE000, false},   // private use
      {0x1F600, false},  // emoji
      {0x31350, true},   // CJK extension H, new in Unicode 15.0
      {0x323AF, true},   {0x323B0, false},
      {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(detail::is_word_char(c.cp), c.word);
  }
}

TEST(CaseMapping, SimpleMappingsOfEveryScript) {
  EXPECT_EQ(detail::to_lower(U'A'), U'a');
  EXPECT_EQ(detail::to_lower(U'a'), U'a');
  EXPECT_EQ(detail::to_lower(0x0416), 0x0436U);  // Ж
  EXPECT_EQ(detail::to_lower(0x0130), U'i');     // İ, simple mapping
  EXPECT_EQ(detail::to_upper(0x017F), U'S');     // long s
  EXPECT_EQ(detail::to_upper(U'_'), U'_');
  EXPECT_EQ(detail::lower_text("AbC-\u00c9\xff"), "abc-\u00e9\xff");  // invalid bytes stay
  EXPECT_EQ(detail::upper_text("x86_64"), "X86_64");
  EXPECT_EQ(detail::encode_utf8(detail::decode_utf8_text("a\u00e9\u4e2d\U0001F600")),
            "a\u00e9\u4e2d\U0001F600");
}
