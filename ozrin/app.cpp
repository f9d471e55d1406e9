#include "ozrin/app.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <iostream>
#include <new>
#include <ostream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ozrin/report.hpp"
#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/detail/running_program.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "sysinfo_collector/qrcode.hpp"
#include "sysinfo_collector/version.hpp"

namespace ozrin {

namespace sc = sysinfo_collector;

namespace {

// A write to the console that failed: `error` is the failed write's errno.
struct WriteFailed {
  int error;
};

// The console the run writes to, for the out-of-memory ending.
DescriptorBuffer* g_console = nullptr;

// Flushes `out`; throws Interrupted when the write was cut by the console
// interrupt (a stopped terminal, say), WriteFailed with the write's own
// errno when it failed otherwise.
void flush_or_throw(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out.good()) return;
  int error = errno;
  if (const auto* console = dynamic_cast<const DescriptorBuffer*>(out.rdbuf())) {
    error = console->error();
  }
  if (error == EINTR && sc::interrupt_requested()) throw sc::Interrupted{};
  throw WriteFailed{error != 0 ? error : EIO};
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

// Draws the QR block of the run into `out`.
void print_qr_block(const sc::SystemInfo& info, const sc::CollectionReport& report,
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
  flush_or_throw(out);
  flush_or_throw(std::cout);
}

// Out of memory anywhere: even the exception could not be made (the
// runtime's reserve for it is allocated at start-up, and a tight address
// space limit leaves it empty), so the run ends here, on its error path's
// words and status, with what was printed so far, and the running program
// ended.
void out_of_memory() {
  sc::detail::end_running_program();
  if (g_console != nullptr) g_console->pubsync();
  constexpr char kMessage[] = "Error: out of memory\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

}  // namespace

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

DescriptorBuffer::~DescriptorBuffer() { sync(); }

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (sync() != 0) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int DescriptorBuffer::sync() {
  char* at = pbase();
  while (at < pptr()) {
    const ssize_t wrote = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
    if (wrote > 0) {
      at += wrote;
      continue;
    }
    // Only the console interrupt cuts a write short; another signal's does
    // not count.
    if (wrote < 0 && errno == EINTR && !sc::interrupt_requested()) continue;
    error_ = wrote < 0 ? errno : EIO;
    // What was not written stays, for a later flush to try again.
    const std::ptrdiff_t left = pptr() - at;
    std::copy(at, pptr(), buffer_);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(left));
    return -1;
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return 0;
}

void ensure_standard_descriptors() {
  // One look at all three: poll marks a closed descriptor POLLNVAL, and
  // with no events asked and no wait it disturbs nothing. Should it fail (a
  // descriptor limit under 3), each is asked on its own.
  std::array<pollfd, 3> standard{
      {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  int polled = 0;
  while ((polled = ::poll(standard.data(), standard.size(), 0)) < 0 && errno == EINTR) {
  }
  if (polled < 0) {
    for (pollfd& entry : standard) {
      entry.revents = ::fcntl(entry.fd, F_GETFD) == -1 && errno == EBADF ? POLLNVAL : 0;
    }
  }
  for (const pollfd& entry : standard) {
    const int fd = entry.fd;
    if ((entry.revents & POLLNVAL) == 0) continue;
    // Read-only, so that writing to a closed standard output still fails;
    // without /dev, the root directory, on which writes fail as well.
    int opened = ::open("/dev/null", O_RDONLY | O_NONBLOCK);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (opened < 0) return;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void end_on_out_of_memory(DescriptorBuffer* console) {
  g_console = console;
  std::set_new_handler(out_of_memory);
}

sc::ConfigValue setup_logging(const sc::ConfigManager& config_manager) {
  sc::log::set_root_level(sc::log::kSilent);
  return config_manager.get_output_dir();
}

int run(std::ostream& out) {
  const sc::log::Logger& logger = sc::log::get_logger("ozrin");
  try {
    out << "ozrin " << sc::VERSION << '\n';
    flush_or_throw(out);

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
    flush_or_throw(out);
    sc::throw_if_interrupted();

    print_qr_block(info, report, output_dir, out);
    sc::throw_if_interrupted();  // an interrupt while the symbol was drawn
    return 0;
  } catch (const WriteFailed& failed) {
    return write_failed(failed.error);
  } catch (const sc::Interrupted&) {
    out.clear();  // a write cut by the interrupt left the stream failed
    out << "\nOperation cancelled\n" << std::flush;
    return 1;
  } catch (const std::exception& e) {
    logger.error(std::string("Error: ") + e.what());
    out << "Error: " << e.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace ozrin
