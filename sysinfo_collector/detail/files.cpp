#include "sysinfo_collector/detail/files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"
#include "sysinfo_collector/interrupt.hpp"

namespace sysinfo_collector::detail {

namespace {

constexpr std::size_t kChunk = 8192;

// The descriptor, or the cause of the failure.
struct Opened {
  UniqueFd fd;
  std::optional<std::string> failure;
  // Nothing was at the path: open(2) failed with ENOENT, or with ENOTDIR or
  // ELOOP (no directory, or a link loop, on the way there).
  bool absent = false;
};

Opened open_for_reading(const std::filesystem::path& path, bool regular_only) {
  // Without blocking when only a regular file will do: a FIFO put where the
  // file was expected must fail, not wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  Opened opened;
  for (;;) {
    opened.fd.reset(::open(path.c_str(), flags));
    if (opened.fd || errno != EINTR) break;
    throw_if_interrupted();
  }
  if (!opened.fd) {
    opened.absent = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    opened.failure = errno_text(errno);
    return opened;
  }
  if (regular_only) {
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) {
      opened.failure = errno_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
      opened.failure = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    }
  }
  return opened;
}

// One read(2) into `buffer`: the byte count (0 at the end), or -1 with errno set.
ssize_t read_chunk(int fd, std::array<char, kChunk>& buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
    throw_if_interrupted();
  }
}

std::string too_large(std::size_t max_bytes) {
  return "larger than " + to_decimal(static_cast<std::int64_t>(max_bytes)) + " bytes";
}

std::runtime_error file_error(const std::filesystem::path& path, const std::string& why) {
  return std::runtime_error(why + ": '" + path.string() + "'");
}

// Appends the rest of the open file to `bytes`; the cause on failure.
std::optional<std::string> read_rest(int fd, std::string& bytes, std::size_t max_bytes) {
  std::array<char, kChunk> buffer{};
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = read_chunk(fd, buffer);
    if (got < 0) return errno_text(errno);
    if (got == 0) return std::nullopt;
    total += static_cast<std::size_t>(got);
    if (total > max_bytes) return too_large(max_bytes);
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The rest of the open file `path` as UTF-8 text with universal line ends.
std::string text_of(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  std::string bytes;
  if (auto failure = read_rest(fd, bytes, max_bytes)) throw file_error(path, *failure);
  if (!is_valid_utf8(bytes)) throw file_error(path, "invalid UTF-8 text");
  return normalize_newlines(bytes);
}

// The lines of the rest of the open file `path`, as scan_lines hands them over.
void scan_rest(int fd, const std::filesystem::path& path,
               const std::function<bool(std::string_view line)>& visit, std::size_t max_bytes) {
  std::string line;
  bool after_cr = false;  // a CR ended the last line: an LF right after it belongs to it
  // Hands over the line collected so far; false when the reader should stop.
  const auto deliver = [&]() {
    if (!is_valid_utf8(line)) throw file_error(path, "invalid UTF-8 text");
    const bool more = visit(line);
    line.clear();
    return more;
  };

  std::array<char, kChunk> buffer{};
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = read_chunk(fd, buffer);
    if (got < 0) throw file_error(path, errno_text(errno));
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > max_bytes) throw file_error(path, too_large(max_bytes));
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

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc != 0 && errno != EINTR ? errno : 0;
}

std::string errno_text(int errnum) { return std::strerror(errnum); }

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string& bytes,
                                           bool regular_only, std::size_t max_bytes) {
  Opened opened = open_for_reading(path, regular_only);
  if (opened.failure) return opened.failure;
  return read_rest(opened.fd.get(), bytes, max_bytes);
}

std::string read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Opened opened = open_for_reading(path, /*regular_only=*/true);
  if (opened.failure) throw file_error(path, *opened.failure);
  return text_of(opened.fd.get(), path, max_bytes);
}

std::optional<std::string> read_text_file_if_present(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  Opened opened = open_for_reading(path, /*regular_only=*/true);
  if (opened.absent) return std::nullopt;
  if (opened.failure) throw file_error(path, *opened.failure);
  return text_of(opened.fd.get(), path, max_bytes);
}

void scan_lines(const std::filesystem::path& path,
                const std::function<bool(std::string_view line)>& visit, std::size_t max_bytes) {
  Opened opened = open_for_reading(path, /*regular_only=*/true);
  if (opened.failure) throw file_error(path, *opened.failure);
  scan_rest(opened.fd.get(), path, visit, max_bytes);
}

bool scan_lines_if_present(const std::filesystem::path& path,
                           const std::function<bool(std::string_view line)>& visit,
                           std::size_t max_bytes) {
  Opened opened = open_for_reading(path, /*regular_only=*/true);
  if (opened.absent) return false;
  if (opened.failure) throw file_error(path, *opened.failure);
  scan_rest(opened.fd.get(), path, visit, max_bytes);
  return true;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace sysinfo_collector::detail
