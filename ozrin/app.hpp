#pragma once
// The program's run: the start-up of the process (standard descriptors, the
// console buffer, the out-of-memory ending), the logging set-up, and the
// whole run from the banner to the exit status.

#include <iosfwd>
#include <streambuf>

#include "sysinfo_collector/config.hpp"

namespace ozrin {

// Opens each of the descriptors 0 to 2 that is closed on /dev/null (read-only,
// so writes to a closed standard output or error still fail), or, without
// /dev, on the root directory (writes to it fail too), so that no pipe or
// file opened later takes its number. Call first thing in main.
void ensure_standard_descriptors();

// The console's output buffer: writes to a descriptor and keeps the errno of
// a write that failed (std::cout's own buffer leaves only errno, which later
// calls overwrite, and on a terminal writes line by line, before the flush
// that checks). A write cut by another signal than the console interrupt is
// tried again; what a failed write left unwritten stays for the next flush.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd);
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  ~DescriptorBuffer() override;

  // The errno of the last failed write; 0 when none failed.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  int fd_;
  int error_ = 0;
  char buffer_[4096];
};

// From here on, a failed allocation anywhere flushes `console`, ends the
// running program, prints "Error: out of memory" and exits with status 1.
void end_on_out_of_memory(DescriptorBuffer* console);

// Silences every logger (threshold above critical) and returns the
// configured output directory.
sysinfo_collector::ConfigValue setup_logging(
    const sysinfo_collector::ConfigManager& config_manager);

// The whole program: banner, configuration, collection, report, QR block,
// all written to `out` (the library prints the QR block on std::cout, which
// writes into `out` meanwhile). Returns the exit status: 0 for a completed
// run, 1 after the console interrupt (also one that cut a write short), an
// unexpected error, or a failed write to `out` (the reason, with the failed
// write's own errno, then goes to standard error).
int run(std::ostream& out);

}  // namespace ozrin
