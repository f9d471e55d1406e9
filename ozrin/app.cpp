#include "ozrin/app.hpp"

#include <cerrno>
#include <exception>
#include <iostream>
#include <ostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "ozrin/report.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "sysinfo_collector/qrcode.hpp"
#include "sysinfo_collector/version.hpp"

namespace ozrin {

namespace sc = sysinfo_collector;

namespace {

// Flushes `out` and returns 0, or the error of the write that failed, as the
// failed write left errno (EIO when it left none).
int flush_error(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out.good()) return 0;
  return errno != 0 ? errno : EIO;
}

// A report that could not be written is not a completed run.
int write_failed(int error) {
  std::cerr << "ozrin: cannot write to standard output: " << std::generic_category().message(error)
            << '\n'
            << std::flush;
  return 1;
}

// While it lives, std::cout writes into `out`'s buffer: the library prints
// the QR block on std::cout, and it belongs with the rest of the run.
class StandardOutputInto {
 public:
  explicit StandardOutputInto(std::ostream& out) : saved_(std::cout.rdbuf(out.rdbuf())) {}
  StandardOutputInto(const StandardOutputInto&) = delete;
  StandardOutputInto& operator=(const StandardOutputInto&) = delete;
  ~StandardOutputInto() { std::cout.rdbuf(saved_); }

 private:
  std::streambuf* saved_;
};

// Draws the QR block of the run into `out`; 0, or the error of a failed write.
int print_qr_block(const sc::SystemInfo& info, const sc::CollectionReport& report,
                   const sc::ConfigValue& output_dir, std::ostream& out) {
  const sc::log::Logger& logger = sc::log::get_logger("ozrin");
  const StandardOutputInto redirected(out);
  sc::QrData qr_data = sc::generate_qr_code_data(info, report);
  sc::QRCodeGenerator generator;
  const auto [path, data_size] = generator.create_qr_code(qr_data, sc::to_text(output_dir));
  if (data_size > 0) {
    logger.info("QR Code data size: " + std::to_string(data_size) + " bytes");
  } else {
    logger.warning("QR Code generation failed");
  }
  // A failure to draw the block for its own reasons still ends a completed
  // run; a failed write does not. std::cout's state is read before the
  // redirection ends, since giving it back its buffer clears the state.
  if (const int error = flush_error(out)) return error;
  return flush_error(std::cout);
}

}  // namespace

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that writing to a closed standard output still fails.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) return;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

sc::ConfigValue setup_logging(const sc::ConfigManager& config_manager) {
  sc::log::set_root_level(sc::log::kSilent);
  return config_manager.get_output_dir();
}

int run(std::ostream& out) {
  out << "ozrin " << sc::VERSION << '\n';
  if (const int error = flush_error(out)) return write_failed(error);
  const sc::log::Logger& logger = sc::log::get_logger("ozrin");
  try {
    const sc::ConfigManager config_manager;
    const sc::ConfigValue output_dir = setup_logging(config_manager);
    config_manager.log_config_info();
    logger.info("CaldraOS System Information Collector started");
    logger.info("========================================");
    logger.info("Starting system information collection");

    const sc::CollectionReport report = sc::collect_system_info(config_manager);
    logger.info("Collection completed: " + std::to_string(report.success_count) + " successful, " +
                std::to_string(report.failed_count) + " failed");

    const sc::SystemInfo info = display_system_info(report, out);
    if (const int error = flush_error(out)) return write_failed(error);
    sc::throw_if_interrupted();

    if (const int error = print_qr_block(info, report, output_dir, out)) {
      return write_failed(error);
    }
    sc::throw_if_interrupted();  // an interrupt while the symbol was drawn
    return 0;
  } catch (const sc::Interrupted&) {
    out << "\nOperation cancelled\n" << std::flush;
    return 1;
  } catch (const std::exception& e) {
    logger.error(std::string("Error: ") + e.what());
    out << "Error: " << e.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace ozrin
