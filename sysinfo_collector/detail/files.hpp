#pragma once
// File access shared by every component: the one owner of a file descriptor,
// the whole-file and line readers, the existence test, and errno texts.

#include <cstddef>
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

// Appends the whole content of a file to `bytes`; on failure returns the
// cause (strerror's text, or "is a directory" / "not a regular file" when
// `regular_only` refuses anything but a regular file).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string& bytes,
                                           bool regular_only = false);

// Reads a whole file as UTF-8 text with universal line ends. Throws
// std::runtime_error naming the file and the cause when it cannot be opened
// or read (a directory included) or is not valid UTF-8.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path);

// Reads a UTF-8 text file line by line, with universal line ends (CR LF and a
// lone CR end a line like LF) and without the line ends, handing each line to
// `visit` until it returns false; nothing after that line is read. Throws
// std::runtime_error naming the file when it cannot be opened or read (a
// directory included) or when a line handed over would not be valid UTF-8.
void scan_lines(const std::filesystem::path& path,
                const std::function<bool(std::string_view line)>& visit);

// True when something exists at `path` after following links (a dangling
// link counts as absent).
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace sysinfo_collector::detail
