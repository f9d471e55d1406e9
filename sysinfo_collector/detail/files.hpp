#pragma once
// File access shared by every component: the one owner of a file descriptor,
// the whole-file and line readers, the existence test, and errno texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sysinfo_collector::detail {

// Owns one file descriptor and closes it when it goes; -1 owns nothing.
// Moves hand the descriptor over; release() gives it up without closing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // The descriptor, no longer owned.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor owned so far (its close result is not seen: use
  // close() where it matters) and owns `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor now; the errno of a failed close(2), else 0. An
  // EINTR counts as closed: Linux frees the descriptor before it returns.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// strerror(errnum) as text.
[[nodiscard]] std::string errno_text(int errnum);

// The most the text readers below take from one file, 16 MiB. No kernel,
// sysfs or release file read here comes near it: the largest, /proc/cpuinfo,
// holds about 1.5 KiB per CPU (some 12 MiB at 8,192 CPUs), and its reader
// usually stops at the fifth line. A file that grows without end (/dev/zero
// put in its place) fails at the bound instead of exhausting memory.
inline constexpr std::size_t kTextFileLimit = std::size_t{16} << 20;

// How the readers treat a blocked open or read: an EINTR caused by the
// console interrupt throws Interrupted (as every other waiting point does);
// any other EINTR is retried.

// Appends the whole content of a file to `bytes`; on failure returns the
// cause (strerror's text, or "is a directory" / "not a regular file" when
// `regular_only` refuses anything but a regular file, or "larger than N
// bytes" past `max_bytes`). With `regular_only` the file is opened without
// blocking, so a FIFO without a writer fails at once.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string& bytes,
                                           bool regular_only = false,
                                           std::size_t max_bytes = SIZE_MAX);

// Reads a whole regular file, at most `max_bytes`, as UTF-8 text with
// universal line ends. Throws std::runtime_error naming the file and the
// cause when it cannot be opened or read, is not a regular file (a
// directory, a FIFO or a device: opened without blocking and refused), is
// larger, or is not valid UTF-8.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path,
                                         std::size_t max_bytes = kTextFileLimit);

// Reads a regular UTF-8 text file line by line, with universal line ends (CR
// LF and a lone CR end a line like LF) and without the line ends, handing
// each line to `visit` until it returns false; nothing after that line is
// read. Throws std::runtime_error naming the file on the failures of
// read_text_file (the bound counts the bytes read before `visit` stops) or
// when a line handed over would not be valid UTF-8.
void scan_lines(const std::filesystem::path& path,
                const std::function<bool(std::string_view line)>& visit,
                std::size_t max_bytes = kTextFileLimit);

// True when something exists at `path` after following links (a dangling
// link counts as absent).
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// As read_text_file and scan_lines, for a file that may be missing: empty
// (false) when nothing is at `path` as it is opened (open(2) fails with
// ENOENT, ENOTDIR or ELOOP: a dangling link counts as missing). Anything that
// is there but cannot be read throws as above. One open answers both
// questions, so the file cannot go between a test for it and its reading.
[[nodiscard]] std::optional<std::string> read_text_file_if_present(
    const std::filesystem::path& path, std::size_t max_bytes = kTextFileLimit);
[[nodiscard]] bool scan_lines_if_present(const std::filesystem::path& path,
                                         const std::function<bool(std::string_view line)>& visit,
                                         std::size_t max_bytes = kTextFileLimit);

}  // namespace sysinfo_collector::detail
