#pragma once
// The QR symbol: a thin wrapper over the encoder that hands back a module
// grid, the drawing of a grid as console text, and the reading of the
// console that decides how the printed symbol is drawn.
//
// Screen model: on a terminal a printed glyph is lit (light) and an empty
// cell shows the background (dark). The printed symbol therefore swaps light
// and dark: light modules, the quiet zone included, are drawn as glyphs and
// dark modules are left blank.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo_collector::detail {

// A square of modules, rows from top to bottom, modules from left to right.
// Immutable; a module outside the square reads as light.
class ModuleGrid {
 public:
  // `dark` holds size * size flags, row by row; true is a dark module.
  ModuleGrid(int size, std::vector<bool> dark);

  [[nodiscard]] int size() const { return size_; }
  [[nodiscard]] bool is_dark(int x, int y) const;

  bool operator==(const ModuleGrid&) const = default;

 private:
  int size_;
  std::vector<bool> dark_;
};

enum class EccLevel { low, medium };

// Encodes `payload` byte for byte (NUL bytes included) in byte mode at
// `level`, in the smallest version from 1 to 40 that holds it, never raising
// the level, with the encoder's own mask choice. The grid includes a light
// quiet zone of `border` modules on every side, so version v gives
// 17 + 4v + 2 * border modules a side. Throws std::length_error when the
// payload fits no version (at L: more than 2953 bytes).
[[nodiscard]] ModuleGrid encode_qr(std::string_view payload, EccLevel level, int border);

// How the printed symbol is drawn.
enum class SymbolStyle {
  // Two module rows per console line with U+2580, U+2584, U+2588 and blank:
  // one cell per module, so a typical payload fits one screen.
  half_blocks,
  // One module row per line, "██" (two U+2588) per light module: for console
  // fonts that lack the half blocks.
  full_blocks,
};

// The printed symbol, light and dark swapped, one text line per console line,
// each ending with a line feed. With `colour`, each line starts with a reset
// and a light foreground (256-colour index 231) and ends with a reset, and
// every cell gets a background: light (231) where the cell is all light, so
// that fonts whose block glyphs do not fill the cell leave no dark seams;
// dark (16) elsewhere; and the terminal's own background below the symbol,
// in the undrawn lower half of the last half-block line. Indexes of the
// 256-colour palette are used rather than the 16 basic colours because
// colour themes and reverse-video modes repaint the basic colours (bright
// white and black among them), while indexes 16 to 255 are a fixed cube;
// the Linux console maps both indexes onto bright white and black.
[[nodiscard]] std::string render_symbol(const ModuleGrid& grid, SymbolStyle style, bool colour);

// The text drawing: "██" per dark module, two blanks per light one, light and
// dark not swapped, rows joined by line feeds with none after the last.
[[nodiscard]] std::string render_text_drawing(const ModuleGrid& grid);

enum class TerminalKind { other, linux_console };

// The Linux virtual console announces itself as TERM=linux (or one of its
// "linux-..." variants); anything else is another terminal.
[[nodiscard]] TerminalKind terminal_kind(std::string_view term);

// Whether the console font has a glyph for each of the two half blocks.
struct FontCoverage {
  bool upper_half = false;  // U+2580
  bool lower_half = false;  // U+2584
};

// Half blocks everywhere except on the Linux virtual console whose font lacks
// one of them, or whose font map could not be read (`font` empty): there
// every font has U+2588, so the full-block drawing is safe.
[[nodiscard]] SymbolStyle choose_symbol_style(TerminalKind terminal,
                                              std::optional<FontCoverage> font);

// Asks the virtual console behind `fd` for its font's Unicode map
// (GIO_UNIMAP). Empty when `fd` is no virtual console or the map cannot be
// read (no permission, for instance).
[[nodiscard]] std::optional<FontCoverage> read_font_coverage(int fd);

// The environment that decides on colour; null pointers stand for unset
// variables.
struct ColourEnvironment {
  bool is_terminal = false;              // standard output is a terminal
  const char* term = nullptr;            // TERM
  const char* no_color = nullptr;        // NO_COLOR
  const char* force_color = nullptr;     // FORCE_COLOR
  const char* clicolor_force = nullptr;  // CLICOLOR_FORCE
};

// Whether the symbol is printed with colour codes, first rule that applies:
// 1. NO_COLOR set and not empty: no colour.
// 2. FORCE_COLOR or CLICOLOR_FORCE set and not "0": colour, also into a pipe
//    or a file and with TERM=dumb.
// 3. Colour when standard output is a terminal and TERM is not "dumb"; plain
//    glyphs otherwise.
[[nodiscard]] bool wants_colour(const ColourEnvironment& env);

}  // namespace sysinfo_collector::detail
