// ozrin: prints a short report of this machine's facts and a QR code of them.
// Command-line arguments are ignored.

#include <iostream>

#include "ozrin/app.hpp"
#include "sysinfo_collector/interrupt.hpp"

int main() {
  ozrin::ensure_standard_descriptors();
  sysinfo_collector::install_interrupt_handler();
  // Whatever a program of the run leaves behind becomes ours to end.
  sysinfo_collector::become_child_subreaper();
  return ozrin::run(std::cout);
}
