#pragma once
// Named loggers with levels, one root threshold and one replaceable sink.
//
// Written here rather than taken from a logging library: the system needs only
// a registry of names, five levels and a threshold, a normal run emits no
// record at all, and the libraries on offer cost seconds of compile time per
// including file and extra shared libraries at start-up for that.
//
// Every function here, and every Logger's member, may be called from several
// threads at once. A sink may itself be called from several threads at once
// (it guards its own state), may log, and may call set_sink: the sink it
// replaces stays alive until each of its running calls has returned. A child
// forked while other threads log may log at once: the fork waits for the
// registry's and the sink's locks (a fork handler, registered with the first
// logger), so the child never finds one held. A sink's own locks are its
// own affair.

#include <functional>
#include <string>
#include <string_view>
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// One step above critical: no record of any logger passes it.
inline constexpr int kSilent = 60;

struct Record {
  std::string logger;  // collector.time_info
  Level level;
  std::string message;  // Time collected: 2025/03/14 09:30:05 (short: 20250314)
};

// Receives every record at or above the root threshold, in the thread that
// logged it. The default sink writes "LEVEL:name:message" lines to standard
// error.
using Sink = std::function<void(const Record&)>;

class SYSINFO_COLLECTOR_EXPORT Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool is_enabled_for(Level level) const;

  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void critical(std::string_view message) const { log(Level::critical, message); }

 private:
  std::string name_;
};

// The logger called `name`, created on first use; the reference stays valid
// for the life of the process.
SYSINFO_COLLECTOR_EXPORT Logger& get_logger(std::string_view name);

// The root threshold (default: warning). Records below it are dropped
// without taking any lock.
SYSINFO_COLLECTOR_EXPORT void set_root_level(int level);
SYSINFO_COLLECTOR_EXPORT void set_root_level(Level level);
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT int root_level();

// Replaces the sink and returns (a copy of) the previous one; an empty sink
// restores the default. A record logged meanwhile in another thread reaches
// the old sink or the new one, never neither.
SYSINFO_COLLECTOR_EXPORT Sink set_sink(Sink sink);

[[nodiscard]] SYSINFO_COLLECTOR_EXPORT std::string_view level_name(Level level);

}  // namespace sysinfo_collector::log
