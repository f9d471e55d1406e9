#include "sysinfo_collector/detail/system_access.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/utsname.h>
#include <unistd.h>

#include "sysinfo_collector/detail/text.hpp"

namespace sysinfo_collector::detail {

namespace {

class RealSystem final : public SystemAccess {
 public:
  std::filesystem::path file(const std::filesystem::path& system_path) const override {
    return system_path;
  }

  std::string machine() const override {
    struct utsname names {};
    if (::uname(&names) != 0) {
      throw std::runtime_error("uname failed: " + errno_text(errno));
    }
    std::string machine = names.machine;
    if (!is_valid_utf8(machine)) throw std::runtime_error("machine name is not valid UTF-8");
    return machine;
  }
};

// Closes the descriptor on every way out, exceptions from `visit` included.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<const SystemAccess> real_system() {
  static const std::shared_ptr<const SystemAccess> system = std::make_shared<RealSystem>();
  return system;
}

void scan_lines(const std::filesystem::path& path,
                const std::function<bool(std::string_view line)>& visit) {
  const auto fail = [&](const std::string& why) {
    return std::runtime_error(why + ": '" + path.string() + "'");
  };
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw fail(errno_text(errno));

  std::string line;
  bool after_cr = false;  // a CR ended the last line: an LF right after it belongs to it
  // Hands over the line collected so far; false when the reader should stop.
  const auto deliver = [&]() {
    if (!is_valid_utf8(line)) throw fail("invalid UTF-8 text");
    const bool more = visit(line);
    line.clear();
    return more;
  };

  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw fail(errno_text(errno));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        after_cr = c == '\r';
        if (!deliver()) return;
      } else {
        line.push_back(c);
      }
    }
  }
  // A last line without a line end still counts.
  if (!line.empty()) deliver();
}

}  // namespace sysinfo_collector::detail
