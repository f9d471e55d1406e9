// The printed QR symbol: it decodes to its payload in every style, fits
// the level-L limits, is coloured alike on every theme, and the console and
// environment choose its style and colour.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/qr_decode.hpp"
#include "support/qr_print.hpp"
#include "support/run_binary.hpp"
#include "sysinfo_collector/detail/qr_symbol.hpp"
#include "sysinfo_collector/qrcode.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

namespace {

const std::string_view kHeader = kQrHeader;

// Payloads of every kind: empty, non-ASCII, NUL and every other byte value,
// and the largest that fits at L.
std::vector<std::pair<std::string, std::string>> payload_cases() {
  std::vector<std::pair<std::string, std::string>> cases;
  cases.emplace_back("worked example", kWorkedPayload);
  cases.emplace_back("empty", "");
  cases.emplace_back("non-ASCII", "OS:Ëxample Łinux 9.2 — 検証\nSpec:Vendor™ (8 C) | 15.37 GB ✓");
  cases.emplace_back("NUL inside", std::string("a\0b:c", 5));
  std::string every_byte;
  while (every_byte.size() < 2953) every_byte += static_cast<char>(every_byte.size() % 256);
  cases.emplace_back("2953 bytes of every value", every_byte);
  std::string text;
  const std::string piece = "Kernel:6.6.30-5.x86_64 Ünïcødé ✓\n";
  while (text.size() + piece.size() <= 2952) text += piece;
  text.append(2952 - text.size(), 'x');
  cases.emplace_back("2952 bytes of text", text);
  return cases;
}

}  // namespace

TEST(QrSymbol, PrintedSymbolDecodesToThePayloadInBothStyles) {
  PlainHalfBlockTerminal terminal;
  for (const auto& [name, payload] : payload_cases()) {
    SCOPED_TRACE(name);
    std::string printed;
    {
      CoutCapture out;
      sc::QRCodeGenerator()._print_ascii_qr(payload);
      printed = out.text();
    }
    expect_printed_symbol_reads(symbol_of(printed), detail::SymbolStyle::half_blocks, payload);

    // The full-block drawing of the console fall-back, plain and coloured,
    // and the coloured half-block drawing.
    const detail::ModuleGrid grid = detail::encode_qr(payload, detail::EccLevel::low, 1);
    for (bool colour : {false, true}) {
      SCOPED_TRACE(colour ? "colour" : "plain");
      expect_printed_symbol_reads(detail::render_symbol(grid, detail::SymbolStyle::full_blocks,
                                                        colour),
                                  detail::SymbolStyle::full_blocks, payload);
    }
    expect_printed_symbol_reads(detail::render_symbol(grid, detail::SymbolStyle::half_blocks, true),
                                detail::SymbolStyle::half_blocks, payload);
  }
}

TEST(QrSymbol, LargestPayloadAtLevelLFillsVersion40) {
  const detail::ModuleGrid largest =
      detail::encode_qr(std::string(2953, 'x'), detail::EccLevel::low, 1);
  EXPECT_EQ(largest.size(), 177 + 2);
  // Version fitting starts at 1 and never raises the level: one byte stays
  // version 1 at L, and 17 bytes still fit it.
  EXPECT_EQ(detail::encode_qr("x", detail::EccLevel::low, 1).size(), 23);
  EXPECT_EQ(detail::encode_qr(std::string(17, 'x'), detail::EccLevel::low, 1).size(), 23);
  EXPECT_EQ(detail::encode_qr(std::string(18, 'x'), detail::EccLevel::low, 1).size(), 27);
}

TEST(QrSymbol, PayloadOverTheLimitPrintsTheHeaderAndTheFailureLine) {
  PlainHalfBlockTerminal terminal;
  sc::QrData data{{"release", std::string(2954 - 3, 'x')}};
  LogCapture logs;
  CoutCapture out;
  const sc::QrResult result = sc::create_qr_code(data, "");

  const std::string failure =
      "Failed to print ASCII QR: Data length = 23652 bits, Max capacity = 23648 bits";
  EXPECT_EQ(out.text(), std::string(kHeader) + failure + "\n");
  EXPECT_EQ(logs.messages("qrcode"), std::vector<std::string>{"ERROR " + failure});
  // The failure stays inside the printer: the payload size is still returned.
  EXPECT_EQ(result.second, 2954u);
}

TEST(QrSymbol, AFailingConsoleNeverLetsAnErrorOut) {
  // A stream that refuses every character and is set to throw: the header
  // fails, and so does the failure line after it.
  struct RefusingBuffer : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
  } refusing;
  sc::QrData data{{"time", "20250314"}};
  LogCapture logs;
  CoutCapture capture;
  std::cout.rdbuf(&refusing);
  std::cout.exceptions(std::ios::badbit);
  sc::QrResult result;
  EXPECT_NO_THROW(result = sc::create_qr_code(data, ""));
  EXPECT_EQ(result.second, 13u);
  const std::vector<std::string> messages = logs.messages("qrcode");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("ERROR Failed to print ASCII QR: ", 0), 0u) << messages[0];
}

TEST(QrSymbol, EmptyMapGivesAnEmptyPayloadThatIsStillPrinted) {
  PlainHalfBlockTerminal terminal;
  sc::QrData data;
  CoutCapture out;
  const sc::QrResult result = sc::create_qr_code(data, "");
  EXPECT_EQ(result.second, 0u);
  EXPECT_TRUE(data.empty());
  expect_printed_symbol_reads(symbol_of(out.text()), detail::SymbolStyle::half_blocks, "");
}

TEST(QrSymbol, OutputPathHasNoEffect) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("ozrin-qr-" + std::to_string(getpid()));
  PlainHalfBlockTerminal terminal;
  std::string with_path, without_path;
  for (std::string* text : {&with_path, &without_path}) {
    sc::QrData data{{"time", "20250314"}, {"kvm", std::int64_t{0}}};
    CoutCapture out;
    EXPECT_EQ(sc::create_qr_code(data, text == &with_path ? (base / "out").string() : "").second,
              19u);
    *text = out.text();
  }
  EXPECT_EQ(with_path, without_path);
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST(QrSymbol, HalfBlockDrawingShowsLightModulesAsGlyphs) {
  // A 3 x 3 grid, dark modules marked: the first line holds rows 0 and 1,
  // the second row 2 with an undrawn lower half.
  //   row 0: D L L
  //   row 1: D D L
  //   row 2: L D L
  const detail::ModuleGrid grid(3, {true, false, false, true, true, false, false, true, false});
  EXPECT_EQ(detail::render_symbol(grid, detail::SymbolStyle::half_blocks, false),
            " \u2580\u2588\n\u2580 \u2580\n");
  EXPECT_EQ(detail::render_symbol(grid, detail::SymbolStyle::full_blocks, false),
            "  \u2588\u2588\u2588\u2588\n    \u2588\u2588\n\u2588\u2588  \u2588\u2588\n");
  // Colour: each line starts with a reset, the light foreground and the first
  // cell's background, changes only the background after that (light under
  // a full block, the terminal's own below the symbol) and resets before its
  // line feed.
  EXPECT_EQ(detail::render_symbol(grid, detail::SymbolStyle::half_blocks, true),
            "\x1b[0;38;5;231;48;5;16m \u2580\x1b[48;5;231m\u2588\x1b[0m\n"
            "\x1b[0;38;5;231;49m\u2580\x1b[48;5;16m \x1b[49m\u2580\x1b[0m\n");
  EXPECT_EQ(detail::render_symbol(grid, detail::SymbolStyle::full_blocks, true),
            "\x1b[0;38;5;231;48;5;16m  \x1b[48;5;231m\u2588\u2588\u2588\u2588\x1b[0m\n"
            "\x1b[0;38;5;231;48;5;16m    \x1b[48;5;231m\u2588\u2588\x1b[0m\n"
            "\x1b[0;38;5;231;48;5;231m\u2588\u2588\x1b[48;5;16m  "
            "\x1b[48;5;231m\u2588\u2588\x1b[0m\n");
}

TEST(QrSymbol, ColouredSymbolLooksTheSameOnEveryTheme) {
  // Every half cell of the symbol must come out in an explicit palette colour,
  // light exactly where the module is light, so that neither the theme nor
  // reverse video (which swaps only the terminal's own colours) can change
  // it; below the symbol only the terminal's own background may show.
  for (const auto& [name, payload] : payload_cases()) {
    SCOPED_TRACE(name);
    const detail::ModuleGrid grid = detail::encode_qr(payload, detail::EccLevel::low, 1);
    for (const detail::SymbolStyle style :
         {detail::SymbolStyle::half_blocks, detail::SymbolStyle::full_blocks}) {
      SCOPED_TRACE(style == detail::SymbolStyle::half_blocks ? "half blocks" : "full blocks");
      const auto screen = screen_of(detail::render_symbol(grid, style, true));
      const auto halves = half_rows_of(screen);
      const int columns_per_module = style == detail::SymbolStyle::half_blocks ? 1 : 2;
      const int rows_per_module = style == detail::SymbolStyle::half_blocks ? 1 : 2;
      ASSERT_EQ(halves.size(), static_cast<std::size_t>(style == detail::SymbolStyle::half_blocks
                                                            ? grid.size() + 1
                                                            : grid.size() * rows_per_module));
      for (std::size_t row = 0; row < halves.size(); ++row) {
        const int y = static_cast<int>(row) / rows_per_module;
        ASSERT_EQ(halves[row].size(), static_cast<std::size_t>(grid.size() * columns_per_module));
        for (std::size_t column = 0; column < halves[row].size(); ++column) {
          const int x = static_cast<int>(column) / columns_per_module;
          const int colour = halves[row][column];
          if (y >= grid.size()) {
            ASSERT_EQ(colour, kTerminalColour) << "bar below the symbol at column " << column;
          } else {
            ASSERT_EQ(colour, grid.is_dark(x, y) ? 16 : 231) << "row " << row << " col " << column;
          }
        }
      }
      // A full block, all light, sits on a light background: no dark seams.
      for (const auto& line : screen) {
        for (const ScreenCell& cell : line) {
          EXPECT_EQ(cell.foreground, 231);
          if (cell.glyph == "\u2588") {
            EXPECT_EQ(cell.background, 231);
          }
        }
      }
    }
  }
}

TEST(QrSymbol, ForcedColourReachesAPipeUnlessNoColorIsSet) {
  ScopedEnv term("TERM", "xterm-256color");
  struct Case {
    const char* no_color;
    const char* force_color;
    const char* clicolor_force;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, "1", nullptr, true},
      {nullptr, nullptr, "1", true},
      {nullptr, "0", "0", false},
      {"1", "1", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                 << " FORCE_COLOR=" << (c.force_color ? c.force_color : "(unset)")
                 << " CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "(unset)"));
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv force_color("FORCE_COLOR", c.force_color);
    ScopedEnv clicolor_force("CLICOLOR_FORCE", c.clicolor_force);
    CoutCapture out;  // a string stream: standard output is no terminal here
    sc::QRCodeGenerator()._print_ascii_qr(kWorkedPayload);
    const std::string symbol = symbol_of(out.text());
    EXPECT_EQ(symbol.find("\x1b[0;38;5;231;") != std::string::npos, c.colour);
    if (!c.colour) {
      EXPECT_EQ(symbol.find('\x1b'), std::string::npos);
    }
    expect_printed_symbol_reads(symbol, detail::SymbolStyle::half_blocks, kWorkedPayload);
  }
}

TEST(QrSymbol, ConsoleKindAndFontCoverageChooseTheStyle) {
  using detail::FontCoverage;
  using detail::SymbolStyle;
  using detail::TerminalKind;
  struct Case {
    TerminalKind terminal;
    std::optional<FontCoverage> font;
    SymbolStyle style;
  };
  const Case cases[] = {
      {TerminalKind::other, std::nullopt, SymbolStyle::half_blocks},
      {TerminalKind::other, FontCoverage{false, false}, SymbolStyle::half_blocks},
      {TerminalKind::linux_console, FontCoverage{true, true}, SymbolStyle::half_blocks},
      {TerminalKind::linux_console, FontCoverage{true, false}, SymbolStyle::full_blocks},
      {TerminalKind::linux_console, FontCoverage{false, true}, SymbolStyle::full_blocks},
      {TerminalKind::linux_console, FontCoverage{false, false}, SymbolStyle::full_blocks},
      {TerminalKind::linux_console, std::nullopt, SymbolStyle::full_blocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.terminal) << " font "
                                    << (c.font ? c.font->upper_half * 2 + c.font->lower_half : -1));
    EXPECT_EQ(detail::choose_symbol_style(c.terminal, c.font), c.style);
  }

  struct TermCase {
    const char* term;
    TerminalKind kind;
  };
  for (const TermCase& c : {TermCase{"linux", TerminalKind::linux_console},
                            TermCase{"linux-16color", TerminalKind::linux_console},
                            TermCase{"linuxish", TerminalKind::other},
                            TermCase{"xterm-256color", TerminalKind::other},
                            TermCase{"screen.linux", TerminalKind::other},
                            TermCase{"", TerminalKind::other}}) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(detail::terminal_kind(c.term), c.kind);
  }
}

TEST(QrSymbol, ColourOnATerminalThatIsNotDumbOrWhenForcedWithoutNoColor) {
  struct Case {
    bool is_terminal;
    const char* term;
    const char* no_color;
    const char* force_color;
    const char* clicolor_force;
    bool colour;
  };
  const Case cases[] = {
      {true, "xterm-256color", nullptr, nullptr, nullptr, true},
      {true, "linux", nullptr, nullptr, nullptr, true},
      {true, nullptr, nullptr, nullptr, nullptr, true},
      {true, "xterm", "", nullptr, nullptr, true},  // an empty NO_COLOR counts as unset
      {true, "xterm", "1", nullptr, nullptr, false},
      {true, "dumb", nullptr, nullptr, nullptr, false},
      {false, "xterm", nullptr, nullptr, nullptr, false},
      // Forcing: set and not "0", into a pipe and on a dumb terminal alike.
      {false, "xterm", nullptr, "1", nullptr, true},
      {false, nullptr, nullptr, nullptr, "1", true},
      {false, "xterm", nullptr, "", nullptr, true},
      {false, "xterm", nullptr, "3", "0", true},
      {false, "xterm", nullptr, "0", "0", false},
      {true, "dumb", nullptr, nullptr, "yes", true},
      {true, "xterm", nullptr, "0", nullptr, true},  // "0" only does not force
      // NO_COLOR wins over both.
      {false, "xterm", "1", "1", "1", false},
      {true, "xterm", "0", "1", nullptr, false},
      {false, "xterm", "", "1", nullptr, true},
  };
  const auto shown = [](const char* value) { return value ? value : "(unset)"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.is_terminal << " TERM=" << shown(c.term) << " NO_COLOR="
                                    << shown(c.no_color) << " FORCE_COLOR=" << shown(c.force_color)
                                    << " CLICOLOR_FORCE=" << shown(c.clicolor_force));
    detail::ColourEnvironment env;
    env.is_terminal = c.is_terminal;
    env.term = c.term;
    env.no_color = c.no_color;
    env.force_color = c.force_color;
    env.clicolor_force = c.clicolor_force;
    EXPECT_EQ(detail::wants_colour(env), c.colour);
  }
}

TEST(QrSymbol, FontMapOfSomethingOtherThanAConsoleCannotBeRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(detail::read_font_coverage(fds[1]), std::nullopt);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(detail::read_font_coverage(-1), std::nullopt);
}

TEST(QrSymbol, LinuxConsoleWithoutAReadableFontMapGetsFullBlocks) {
  ScopedEnv term("TERM", "linux");
  ScopedEnv no_color("NO_COLOR", "1");
  // The printer asks standard output; when that is a virtual console whose
  // map can be read, the font decides instead.
  const auto font = detail::read_font_coverage(STDOUT_FILENO);
  const detail::SymbolStyle expected =
      detail::choose_symbol_style(detail::TerminalKind::linux_console, font);
  if (!font) {
    EXPECT_EQ(expected, detail::SymbolStyle::full_blocks);
  }

  CoutCapture out;
  sc::QRCodeGenerator()._print_ascii_qr(kWorkedPayload);
  const std::string symbol = symbol_of(out.text());
  if (expected == detail::SymbolStyle::full_blocks) {
    const std::vector<std::string> lines = lines_of(symbol);
    ASSERT_EQ(lines.size(), 39u);
    for (const std::string& line : lines) EXPECT_EQ(code_points(line), 78u);
  }
  expect_printed_symbol_reads(symbol, expected, kWorkedPayload);
}

TEST(QrSymbol, OnAPtyWithTermLinuxTheSymbolIsColouredInFullBlocks) {
  // A pseudo-terminal is a terminal, so colour is on, but no virtual console:
  // its font map cannot be read, so TERM=linux gets the full-block drawing.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // no CR before each line feed
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

  std::cout.flush();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(master);
    setenv("TERM", "linux", 1);
    unsetenv("NO_COLOR");
    unsetenv("FORCE_COLOR");
    unsetenv("CLICOLOR_FORCE");
    dup2(slave, STDOUT_FILENO);
    close(slave);
    sc::QRCodeGenerator()._print_ascii_qr(kWorkedPayload);
    std::cout.flush();
    _exit(0);
  }
  close(slave);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(master);  // read ends with EIO once the child has closed its side
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string symbol = symbol_of(printed);
  EXPECT_EQ(symbol.rfind("\x1b[0;38;5;231;48;5;231m\u2588\u2588", 0), 0u);
  EXPECT_EQ(lines_of(symbol).size(), 39u);
  expect_printed_symbol_reads(symbol, detail::SymbolStyle::full_blocks, kWorkedPayload);
}

