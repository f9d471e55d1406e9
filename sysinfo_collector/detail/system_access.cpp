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

bool SystemAccess::exists(const std::filesystem::path& system_path) const {
  return path_exists(file(system_path));
}

std::string SystemAccess::read_text(const std::filesystem::path& system_path) const {
  return read_text_file(file(system_path));
}

void SystemAccess::scan_lines(const std::filesystem::path& system_path,
                              const std::function<bool(std::string_view line)>& visit) const {
  detail::scan_lines(file(system_path), visit);
}

std::shared_ptr<const SystemAccess> real_system() {
  static const std::shared_ptr<const SystemAccess> system = std::make_shared<RealSystem>();
  return system;
}

}  // namespace sysinfo_collector::detail
