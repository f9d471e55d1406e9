// The configuration manager on a file of any content: construction never
// fails, the module table stays whole and in order, each module follows the
// module value rule of the file it read (or of the default text it fell
// back on), and every accessor answers.

#include <string>

#include "fuzz_check.hpp"
#include "sysinfo_collector/config.hpp"
#include "sysinfo_collector/detail/text.hpp"

namespace sc = sysinfo_collector;
namespace detail = sysinfo_collector::detail;

namespace {

constexpr std::string_view kTable[] = {"hardware_info", "caldraos_info", "time_info",
                                       "kvm_detection"};

bool is_true(std::string_view part) { return detail::ascii_lower(detail::trim(part)) == "true"; }

// enabled, include_in_qr by the module value rule.
std::pair<bool, bool> expected_flags(const std::string* value) {
  if (value == nullptr) return {true, true};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value->find(',', start);
    parts.push_back(std::string_view(*value).substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() == 1) return {is_true(parts[0]), true};
  if (parts.size() == 2) return {is_true(parts[0]), is_true(parts[1])};
  return {true, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_temp("ozrin.conf", fuzz::as_text(data, size));

  const sc::ConfigManager manager(path, "/nonexistent/ozrin-fuzz");
  FUZZ_CHECK(manager.config_file() == path);

  const auto& modules = manager.modules();
  FUZZ_CHECK(modules.size() == 4);
  const auto* section = manager.config().find("modules");
  std::size_t row = 0;
  for (const auto& [key, module] : modules) {
    FUZZ_CHECK(key == kTable[row++]);
    const auto [enabled, include] = expected_flags(section ? section->find(key) : nullptr);
    FUZZ_CHECK(module.enabled == enabled);
    FUZZ_CHECK(module.include_in_qr == include);
  }

  const auto enabled = manager.get_enabled_modules();
  const auto qr = manager.get_qr_modules();
  for (const auto& [key, module] : enabled) FUZZ_CHECK(module.enabled && modules.contains(key));
  for (const auto& [key, module] : qr) {
    FUZZ_CHECK(module.enabled && module.include_in_qr && enabled.contains(key));
  }

  (void)manager.get_output_dir();
  (void)manager.get_log_level();
  (void)manager.get_max_log_lines();
  (void)manager.show_config();
  (void)manager.get_general_config("enabled", sc::ConfigValue(true));
  return 0;
}
