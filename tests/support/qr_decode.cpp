#include "support/qr_decode.hpp"

#include <gtest/gtest.h>
#include <zbar.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace detail = sysinfo_collector::detail;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The cells of one line: each a blank or one of the three block glyphs.
std::optional<std::vector<std::string_view>> cells(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      out.push_back(line.substr(pos, 1));
      ++pos;
    } else if (line.substr(pos, 3) == "\u2580" || line.substr(pos, 3) == "\u2584" ||
               line.substr(pos, 3) == "\u2588") {
      out.push_back(line.substr(pos, 3));
      pos += 3;
    } else {
      ADD_FAILURE() << "unexpected byte " << static_cast<int>(static_cast<unsigned char>(line[pos]))
                    << " in line: " << line;
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string strip_colour_codes(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[') {
      const std::size_t end = text.find('m', pos);
      if (end == std::string_view::npos) break;
      pos = end + 1;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

std::vector<std::vector<ScreenCell>> screen_of(std::string_view text) {
  std::vector<std::vector<ScreenCell>> screen(1);
  int foreground = kTerminalColour;
  int background = kTerminalColour;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      screen.emplace_back();
      ++pos;
    } else if (text.substr(pos, 2) == "\x1b[") {
      const std::size_t end = text.find('m', pos);
      if (end == std::string_view::npos) {
        ADD_FAILURE() << "unterminated escape sequence";
        break;
      }
      std::vector<int> params;
      std::string_view rest = text.substr(pos + 2, end - pos - 2);
      while (true) {
        const std::size_t semicolon = rest.find(';');
        params.push_back(std::atoi(std::string(rest.substr(0, semicolon)).c_str()));
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
      }
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i] == 0) {
          foreground = background = kTerminalColour;
        } else if (params[i] == 39) {
          foreground = kTerminalColour;
        } else if (params[i] == 49) {
          background = kTerminalColour;
        } else if ((params[i] == 38 || params[i] == 48) && i + 2 < params.size() &&
                   params[i + 1] == 5) {
          (params[i] == 38 ? foreground : background) = params[i + 2];
          i += 2;
        } else {
          ADD_FAILURE() << "unexpected code " << text.substr(pos + 1, end - pos);
          return screen;
        }
      }
      pos = end + 1;
    } else {
      const std::size_t length = text[pos] == ' ' ? 1 : 3;
      const std::string_view glyph = text.substr(pos, length);
      if (glyph != " " && glyph != "\u2580" && glyph != "\u2584" && glyph != "\u2588") {
        ADD_FAILURE() << "unexpected byte "
                      << static_cast<int>(static_cast<unsigned char>(text[pos]));
        return screen;
      }
      screen.back().push_back({std::string(glyph), foreground, background});
      pos += length;
    }
  }
  if (screen.back().empty()) screen.pop_back();  // after the last line feed
  return screen;
}

std::vector<std::vector<int>> half_rows_of(const std::vector<std::vector<ScreenCell>>& screen) {
  std::vector<std::vector<int>> halves;
  for (const auto& line : screen) {
    std::vector<int> upper, lower;
    for (const ScreenCell& cell : line) {
      const bool upper_drawn = cell.glyph == "\u2580" || cell.glyph == "\u2588";
      const bool lower_drawn = cell.glyph == "\u2584" || cell.glyph == "\u2588";
      upper.push_back(upper_drawn ? cell.foreground : cell.background);
      lower.push_back(lower_drawn ? cell.foreground : cell.background);
    }
    halves.push_back(upper);
    halves.push_back(lower);
  }
  return halves;
}

std::optional<detail::ModuleGrid> grid_from_printed(std::string_view text,
                                                    detail::SymbolStyle style) {
  if (text.empty() || text.back() != '\n') {
    ADD_FAILURE() << "printed symbol does not end with a line feed";
    return std::nullopt;
  }
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::vector<bool>> rows;  // true = dark
  for (std::string_view line : lines) {
    const auto row_cells = cells(line);
    if (!row_cells) return std::nullopt;
    if (style == detail::SymbolStyle::half_blocks) {
      std::vector<bool> upper, lower;
      for (std::string_view cell : *row_cells) {
        upper.push_back(cell == " " || cell == "\u2584");
        lower.push_back(cell == " " || cell == "\u2580");
      }
      rows.push_back(upper);
      rows.push_back(lower);
    } else {
      if (row_cells->size() % 2 != 0) {
        ADD_FAILURE() << "odd cell count in full-block line: " << line;
        return std::nullopt;
      }
      std::vector<bool> row;
      for (std::size_t i = 0; i < row_cells->size(); i += 2) {
        if ((*row_cells)[i] != (*row_cells)[i + 1] || (*row_cells)[i] == "\u2580" ||
            (*row_cells)[i] == "\u2584") {
          ADD_FAILURE() << "module drawn with mixed cells in line: " << line;
          return std::nullopt;
        }
        row.push_back((*row_cells)[i] == " ");
      }
      rows.push_back(row);
    }
  }
  const std::size_t size = rows.front().size();
  if (style == detail::SymbolStyle::half_blocks) {
    // An odd-sized symbol leaves the lower half of its last line undrawn.
    if (rows.size() != size + 1) {
      ADD_FAILURE() << "half-block drawing of " << size << " columns has " << lines.size()
                    << " lines";
      return std::nullopt;
    }
    for (bool dark : rows.back()) {
      if (!dark) {
        ADD_FAILURE() << "something drawn below the symbol";
        return std::nullopt;
      }
    }
    rows.pop_back();
  }
  std::vector<bool> flat;
  for (const auto& row : rows) {
    if (row.size() != size || rows.size() != size) {
      ADD_FAILURE() << "drawing is not a square";
      return std::nullopt;
    }
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return detail::ModuleGrid(static_cast<int>(size), flat);
}

std::optional<detail::ModuleGrid> grid_from_text_drawing(std::string_view text) {
  std::vector<bool> flat;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view line : lines) {
    std::size_t modules = 0;
    for (std::size_t pos = 0; pos < line.size(); ++modules) {
      if (line.substr(pos, 2) == "  ") {
        flat.push_back(false);
        pos += 2;
      } else if (line.substr(pos, 6) == "\u2588\u2588") {
        flat.push_back(true);
        pos += 6;
      } else {
        ADD_FAILURE() << "unexpected text in drawing line: " << line;
        return std::nullopt;
      }
    }
    if (modules != lines.size()) {
      ADD_FAILURE() << "drawing is not a square";
      return std::nullopt;
    }
  }
  return detail::ModuleGrid(static_cast<int>(lines.size()), flat);
}

char ecc_level_of(const detail::ModuleGrid& grid, int border) {
  // The first copy of the 15 format bits runs down column 8 and along row 8
  // beside the upper-left finder; the two highest bits, once unmasked with
  // 0x5412, give the level (01 L, 00 M, 11 Q, 10 H).
  const auto bit = [&](int x, int y) { return grid.is_dark(x + border, y + border) ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6;
  bits |= bit(8, 8) << 7;
  bits |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  return "MLHQ"[((bits ^ 0x5412) >> 13) & 3];
}

std::vector<std::string> decode_grid(const detail::ModuleGrid& grid, int scale, int margin) {
  // zbar.h declares its C interface inside namespace zbar when read as C++.
  using namespace zbar;
  const int side = (grid.size() + 2 * margin) * scale;
  // zbar_image_set_data hands the buffer over to a cleanup function; give it
  // one from malloc so that zbar_image_free_data can release it.
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(side) * side));
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      const int x = px / scale - margin;
      const int y = py / scale - margin;
      pixels[static_cast<std::size_t>(py) * side + px] = grid.is_dark(x, y) ? 0 : 255;
    }
  }

  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Raw bytes: without this zbar guesses a character set and converts.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(side), static_cast<unsigned>(side));
  zbar_image_set_data(image, pixels, static_cast<unsigned long>(side) * side,
                      zbar_image_free_data);

  std::vector<std::string> found;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol != nullptr;
         symbol = zbar_symbol_next(symbol)) {
      found.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}
