#pragma once
// Printing a QR block in a test: standard output captured, a terminal of a
// known kind whatever runs the tests, and the printed symbol read back.

#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "sysinfo_collector/detail/qr_symbol.hpp"

// The empty line and the header that open every QR block.
inline constexpr std::string_view kQrHeader = "\n=== QR Code (ASCII) ===\n";

// The payload of the worked example (release, CPU, memory, kernel, time, kvm).
inline const std::string kWorkedPayload =
    "Time:20250314\n"
    "OS:Example Linux 9.2\n"
    "Spec:ExampleVendor (8 C) | 15.37 GB\n"
    "Kernel:6.6.30-5.x86_64\n"
    "Kvm:1";

// Points std::cout at a string for the life of the object; afterwards the
// stream is back, with no exceptions set and its state cleared.
class CoutCapture {
 public:
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() {
    std::cout.rdbuf(previous_);
    std::cout.exceptions(std::ios::goodbit);
    std::cout.clear();
  }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A terminal with half blocks and plain glyphs.
struct PlainHalfBlockTerminal {
  ScopedEnv term{"TERM", "xterm-256color"};
  ScopedEnv no_color{"NO_COLOR", "1"};
};

// The console columns of a line of glyphs: its code points.
std::size_t code_points(std::string_view text);

// The symbol part of a printed QR block, after the empty line and the
// header (checked, failing the calling test when missing).
std::string symbol_of(const std::string& block);

// Decodes a printed symbol and checks it, failing the calling test, against
// `payload` byte for byte and against the encoder's own grid at level L with
// a one-module border.
void expect_printed_symbol_reads(const std::string& printed,
                                 sysinfo_collector::detail::SymbolStyle style,
                                 const std::string& payload);
