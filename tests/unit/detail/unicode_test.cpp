// The one rule for counting the characters of a text that may not be UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "sysinfo_collector/detail/unicode.hpp"

namespace detail = sysinfo_collector::detail;

TEST(CountCodePoints, EachSequenceAndEachStrayByteIsOne) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "Time:20250314", 13},
      {"two, three and four bytes", "\u00e9\u2713\U0001F600", 3},
      {"a stray continuation byte", "a\x80" "b", 3},
      {"a stray lead byte", "a\xff" "b", 3},
      {"a cut sequence: its lead and the byte after", "\xe2\x9c" "b", 3},
      {"an overlong form: two stray bytes", "\xc0\x80", 2},
      {"a surrogate: three stray bytes", "\xed\xa0\x80", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::count_code_points(c.text), c.count);
  }
}
