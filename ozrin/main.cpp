// ozrin: prints a short report of this machine's facts and a QR code of them.
// Command-line arguments are ignored.

#include <signal.h>
#include <unistd.h>

#include <ostream>

#include "ozrin/app.hpp"
#include "sysinfo_collector/interrupt.hpp"

int main() {
  // Inherited as ignored, SIGCHLD would have the kernel reap every program
  // of the run as it ends, and its exit status would be lost.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_default, nullptr);
  ozrin::ensure_standard_descriptors();
  sysinfo_collector::install_interrupt_handler();
  // Whatever a program of the run leaves behind becomes ours to end.
  sysinfo_collector::become_child_subreaper();
  ozrin::DescriptorBuffer console(STDOUT_FILENO);
  ozrin::end_on_out_of_memory(&console);
  std::ostream out(&console);
  return ozrin::run(out);
}
