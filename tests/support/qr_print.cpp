#include "support/qr_print.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/qr_decode.hpp"

namespace detail = sysinfo_collector::detail;

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string symbol_of(const std::string& block) {
  EXPECT_EQ(block.substr(0, kQrHeader.size()), kQrHeader);
  return block.substr(std::min(block.size(), kQrHeader.size()));
}

void expect_printed_symbol_reads(const std::string& printed, detail::SymbolStyle style,
                                 const std::string& payload) {
  const auto grid = grid_from_printed(strip_colour_codes(printed), style);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, detail::encode_qr(payload, detail::EccLevel::low, 1));
  EXPECT_EQ(ecc_level_of(*grid, 1), 'L');
  const std::vector<std::string> decoded = decode_grid(*grid);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], payload);
}
