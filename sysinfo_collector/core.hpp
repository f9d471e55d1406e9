#pragma once
// The collection driver and the command runner.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"

namespace sysinfo_collector {

// What shell_exec returns.
struct CommandResult {
  // 0 success; 1..255 the program's own status; -1 time-out; -2 not found;
  // -3 any other failure; other negatives: the negated number of the ending signal.
  int code = 0;
  // Trimmed standard output on 0; trimmed standard error (or standard output
  // when that is empty) on the program's own failure; the runner's text on -1..-3.
  std::string output;

  bool operator==(const CommandResult&) const = default;
};

// A command: a text split at runs of white space (no shell syntax), or an
// argument vector used unchanged.
class Command {
 public:
  Command(const char* text);         // NOLINT(google-explicit-constructor)
  Command(std::string_view text);    // NOLINT(google-explicit-constructor)
  Command(const std::string& text);  // NOLINT(google-explicit-constructor)
  Command(std::vector<std::string> argv);  // NOLINT(google-explicit-constructor)
  Command(std::initializer_list<std::string> argv);

  [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
};

// Runs a program directly (no shell), found on PATH when its name has no
// slash, with both outputs captured and drained together, for at most
// `timeout` seconds in all. Every failure becomes a code; only the console
// interrupt passes, as Interrupted, after the program has been killed and reaped.
CommandResult shell_exec(const Command& cmd, int timeout = 10,
                         const std::optional<std::string>& cwd = std::nullopt);

// Runs the collectors of the enabled modules in table order and tallies the outcomes.
CollectionReport collect_system_info(const ConfigManager& config_manager);

}  // namespace sysinfo_collector
