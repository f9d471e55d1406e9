#include "sysinfo_collector/config.hpp"

// Placeholder until the configuration manager lands: the default module table.
namespace sysinfo_collector {

std::string to_text(const ConfigValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
  return std::to_string(std::get<std::int64_t>(value));
}

ConfigManager::ConfigManager(std::optional<std::string> config_file)
    : ConfigManager(std::move(config_file), default_library_dir()) {}

ConfigManager::ConfigManager(std::optional<std::string> config_file, std::filesystem::path library_dir)
    : library_dir_(std::move(library_dir)), config_file_(std::move(config_file)) {
  modules_.set("hardware_info", {"Hardware Information", true, true});
  modules_.set("caldraos_info", {"CaldraOS System Information", true, true});
  modules_.set("time_info", {"Time Information", true, true});
  modules_.set("kvm_detection", {"KVM Detection", true, true});
}

std::filesystem::path ConfigManager::default_library_dir() { return OZRIN_LIBRARY_DIR; }

void ConfigManager::log_config_info() const {}

OrderedMap<ModuleConfig> ConfigManager::get_enabled_modules() const { return modules_; }

ConfigValue ConfigManager::get_output_dir() const { return std::string("/tmp/ozrin"); }

}  // namespace sysinfo_collector
