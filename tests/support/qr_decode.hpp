#pragma once
// Reading a drawn QR symbol back: the module grid rebuilt from console text,
// and a real decoder run over an image made from that grid.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo_collector/detail/qr_symbol.hpp"

// Drops the terminal's colour codes (ESC [ ... m) from `text`.
std::string strip_colour_codes(std::string_view text);

// The palette index that stands for the terminal's own colour (SGR 0, 39, 49).
constexpr int kTerminalColour = -1;

// One console cell of a printed symbol as a terminal shows it.
struct ScreenCell {
  std::string glyph;                 // " ", "▀", "▄" or "█"
  int foreground = kTerminalColour;  // 256-colour palette index
  int background = kTerminalColour;
};

// Plays a printed symbol on a model terminal that knows the codes a symbol
// may use (SGR 0, 38;5;n, 48;5;n, 39, 49): one vector of cells per line. Any
// other code or byte fails the calling test.
std::vector<std::vector<ScreenCell>> screen_of(std::string_view text);

// The colour of every half cell, two half rows per line from the top: the
// foreground where the glyph covers that half, the background elsewhere.
std::vector<std::vector<int>> half_rows_of(const std::vector<std::vector<ScreenCell>>& screen);

// Rebuilds the grid from a printed symbol (light and dark swapped: a glyph
// is light, a blank is dark), each line ending with a line feed. Half
// blocks: one cell per module, two rows per line, the undrawn lower half of
// the last line dropped; full blocks: two cells per module. Fails the
// calling test (and returns empty) on an unknown glyph or a ragged or
// non-square drawing.
std::optional<sysinfo_collector::detail::ModuleGrid> grid_from_printed(
    std::string_view text, sysinfo_collector::detail::SymbolStyle style);

// Rebuilds the grid from the text drawing ("██" dark, two blanks light,
// no final line feed).
std::optional<sysinfo_collector::detail::ModuleGrid> grid_from_text_drawing(std::string_view text);

// The error correction level ('L', 'M', 'Q' or 'H') read from the format
// information of a symbol drawn with a light border of `border` modules.
char ecc_level_of(const sysinfo_collector::detail::ModuleGrid& grid, int border);

// Renders `grid` as a grey image, `scale` pixels per module, inside a light
// margin of `margin` modules, and returns the bytes of every QR symbol the
// decoder finds in it, raw (no character-set conversion).
std::vector<std::string> decode_grid(const sysinfo_collector::detail::ModuleGrid& grid,
                                     int scale = 4, int margin = 8);
