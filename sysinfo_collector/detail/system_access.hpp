#pragma once
// Where the collectors read the facts of the system: kernel and release files
// at fixed paths, and the machine field of the uname system call. The real
// access reads the running system; a collector built with another one (tests
// do this) reads a fixture tree instead. Nothing in the shipped program can
// select anything but the real one.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sysinfo_collector::detail {

class SystemAccess {
 public:
  SystemAccess() = default;
  virtual ~SystemAccess() = default;
  SystemAccess(const SystemAccess&) = delete;
  SystemAccess& operator=(const SystemAccess&) = delete;

  // The file to read for the fixed system path `system_path`, such as
  // /proc/meminfo. The real access returns the path unchanged.
  [[nodiscard]] virtual std::filesystem::path file(
      const std::filesystem::path& system_path) const = 0;

  // The machine field of uname(2), such as x86_64; may be empty. Throws
  // std::runtime_error when the call fails or the field is not valid UTF-8.
  [[nodiscard]] virtual std::string machine() const = 0;
};

// The running system.
[[nodiscard]] std::shared_ptr<const SystemAccess> real_system();

// Reads a UTF-8 text file line by line, with universal line ends (CR LF and a
// lone CR end a line like LF) and without the line ends, handing each line to
// `visit` until it returns false; nothing after that line is read. Throws
// std::runtime_error naming the file when it cannot be opened or read (a
// directory included) or when a line handed over would not be valid UTF-8.
void scan_lines(const std::filesystem::path& path,
                const std::function<bool(std::string_view line)>& visit);

}  // namespace sysinfo_collector::detail
