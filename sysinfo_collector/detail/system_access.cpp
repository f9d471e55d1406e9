#include "sysinfo_collector/detail/system_access.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/utsname.h>

#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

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

}  // namespace

std::optional<std::string> SystemAccess::read_text_if_present(
    const std::filesystem::path& system_path) const {
  return read_text_file_if_present(file(system_path));
}

bool SystemAccess::scan_lines_if_present(
    const std::filesystem::path& system_path,
    const std::function<bool(std::string_view line)>& visit) const {
  return detail::scan_lines_if_present(file(system_path), visit);
}

std::shared_ptr<const SystemAccess> real_system() {
  static const std::shared_ptr<const SystemAccess> system = std::make_shared<RealSystem>();
  return system;
}

}  // namespace sysinfo_collector::detail
