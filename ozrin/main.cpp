// ozrin: prints a short report of this machine's facts and a QR code of them.
// Command-line arguments are ignored.

#include <iostream>

#include "ozrin/report.hpp"
#include "sysinfo_collector/interrupt.hpp"

int main() {
  ozrin::ensure_standard_descriptors();
  sysinfo_collector::install_interrupt_handler();
  return ozrin::run(std::cout);
}
