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
