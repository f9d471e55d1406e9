#pragma once
// The collection driver and the command runner.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo_collector/base.hpp"
#include "sysinfo_collector/config.hpp"
#include "sysinfo_collector/export.hpp"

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
class SYSINFO_COLLECTOR_EXPORT Command {
 public:
  // Implicit on purpose: shell_exec("uname -r") reads as it is written.
  Command(const char* text);
  Command(std::string_view text);
  Command(const std::string& text);
  Command(std::vector<std::string> argv);
  Command(std::initializer_list<std::string> argv);

  [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
};

// Runs a program directly (no shell), found on PATH when its name has no
// slash, with both outputs captured and drained together, for at most
// `timeout` seconds in all. Every failure becomes a code; only the console
// interrupt passes, as Interrupted, after the program has been killed and reaped.
//
// The PATH search goes on past every entry that fails to start (no execute
// permission, a link loop, a file no loader accepts); when nothing starts,
// the code is -2 if every entry was missing, else -3 with the first other
// reason.
//
// The program runs in a process group of its own. When it ends, or is killed
// at its time-out or on the interrupt, whatever is left in that group is
// killed too. What it started outside its group (a new session, another
// group) is reached only when the caller is a child subreaper (see
// become_child_subreaper): then every child of the caller that was not its
// child when the program started counts as left behind by the program, and is
// killed with its group and reaped, again until none is left, before this
// returns. Such a caller must not start children of its own from another
// thread meanwhile, and orphans of its other children that reach it during
// the call are ended too. A caller that is no subreaper gets the group kill
// alone: a process that left the group outlives the call. So does all of it
// where no procfs is mounted (the children cannot be listed; a warning is
// logged).
//
// A program that refuses the kill (it switched its user ids and the caller
// is not privileged) is not waited for: at its time-out the code is -1 and
// the program runs on. A caller that ignores SIGCHLD, or reaps with
// waitpid(-1) from another thread, loses the program's exit status: once the
// program has ended and its output is drained the code is -3, "Command
// execution error: exit status lost (...)".
SYSINFO_COLLECTOR_EXPORT CommandResult shell_exec(
    const Command& cmd, int timeout = 10, const std::optional<std::string>& cwd = std::nullopt);

// Runs the collectors of the enabled modules in table order and tallies the outcomes.
SYSINFO_COLLECTOR_EXPORT CollectionReport collect_system_info(const ConfigManager& config_manager);

// A value that generate_simple_hash accepts: null, a flag, a whole number,
// text, an array, or a map with text keys. A map's order does not matter;
// of two members with one key the later wins.
struct SYSINFO_COLLECTOR_EXPORT HashValue {
  using Array = std::vector<HashValue>;
  using Object = std::vector<std::pair<std::string, HashValue>>;

  // Implicit on purpose, so that a value is written as its literal:
  // HashValue::Object{{"a", 1}, {"b", "x"}}.
  HashValue() = default;  // null
  HashValue(std::nullptr_t) {}
  HashValue(bool flag) : value(flag) {}
  template <class Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
  HashValue(Integer number) : value(static_cast<std::int64_t>(number)) {}
  HashValue(const char* text) : value(std::string(text)) {}
  HashValue(std::string text) : value(std::move(text)) {}
  HashValue(Array array) : value(std::move(array)) {}
  HashValue(Object object) : value(std::move(object)) {}
  HashValue(const DataValue& data);
  HashValue(const CollectorData& data);

  std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object> value;
};

// SHA-256 of the canonical JSON text of `data` (keys of every map sorted by
// code point, no white space, non-ASCII written as itself), as 64 lower-case
// hexadecimal digits. Throws std::exception when a text is not valid UTF-8.
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT std::string generate_simple_hash(const CollectorData& data);
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT std::string generate_simple_hash(const HashValue& data);

// Writes summary.json and, when at least one module succeeded with data,
// processed_data.json (each module's digest instead of its values) into
// `output_dir`, created with its parents. Each file is replaced atomically:
// written to a hidden temporary file beside it and renamed over the old one,
// so a reader sees the old or the new file, never a partial one.
// Returns the path of summary.json (relative when `output_dir` is) and the
// number of members of processed_data.json (0 when it was not written).
// Every failure is thrown to the caller; what was done before it stays done
// (a failure on processed_data.json leaves the new summary.json).
SYSINFO_COLLECTOR_EXPORT std::pair<std::string, std::int64_t> save_results(
    const CollectionReport& results, const std::string& output_dir);

}  // namespace sysinfo_collector
