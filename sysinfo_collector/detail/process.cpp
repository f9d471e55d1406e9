#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/detail/text.hpp"

// Placeholder until the command runner lands.
namespace sysinfo_collector {

Command::Command(const char* text) : Command(std::string_view(text)) {}
Command::Command(const std::string& text) : Command(std::string_view(text)) {}
Command::Command(std::string_view text) : argv_(detail::split_whitespace(text)) {}
Command::Command(std::vector<std::string> argv) : argv_(std::move(argv)) {}
Command::Command(std::initializer_list<std::string> argv) : argv_(argv) {}

CommandResult shell_exec(const Command& /*cmd*/, int /*timeout*/, const std::optional<std::string>& /*cwd*/) {
  return {-3, "Command execution error: not built yet"};
}

}  // namespace sysinfo_collector
