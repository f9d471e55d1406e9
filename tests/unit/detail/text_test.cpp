// The small text helpers that several components share.

#include <gtest/gtest.h>

#include <string>

#include "sysinfo_collector/detail/text.hpp"

namespace detail = sysinfo_collector::detail;

TEST(AppendHex, TwoLowerCaseDigitsPerByte) {
  struct Case {
    unsigned char byte;
    const char* text;
  };
  for (const Case& c : {Case{0x00, "00"}, Case{0x0a, "0a"}, Case{0x7f, "7f"}, Case{0xa0, "a0"},
                        Case{0xff, "ff"}}) {
    SCOPED_TRACE(c.text);
    std::string out = "x";
    detail::append_hex(out, c.byte);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(Contains, BytesCompareExactly) {
  EXPECT_TRUE(detail::contains("kvm-clock tsc", "kvm"));
  EXPECT_TRUE(detail::contains("anything", ""));
  EXPECT_FALSE(detail::contains("KVM", "kvm"));
  EXPECT_FALSE(detail::contains("", "kvm"));
}
