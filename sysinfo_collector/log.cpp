#include "sysinfo_collector/log.hpp"

#include <cstdio>
#include <map>
#include <memory>

namespace sysinfo_collector::log {
namespace {

int g_root_level = static_cast<int>(Level::warning);

void default_sink(const Record& record) {
  std::string line;
  line.append(level_name(record.level)).append(":").append(record.logger).append(":");
  line.append(record.message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Sink& current_sink() {
  static Sink sink = default_sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "LEVEL";
}

bool Logger::is_enabled_for(Level level) const { return static_cast<int>(level) >= g_root_level; }

void Logger::log(Level level, std::string_view message) const {
  if (!is_enabled_for(level)) return;
  current_sink()(Record{name_, level, std::string(message)});
}

Logger& get_logger(std::string_view name) {
  // Loggers are never destroyed: collectors and static helpers may hold references.
  static auto* registry = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
  auto it = registry->find(name);
  if (it == registry->end()) {
    it = registry->emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_root_level(int level) { g_root_level = level; }
void set_root_level(Level level) { g_root_level = static_cast<int>(level); }
int root_level() { return g_root_level; }

Sink set_sink(Sink sink) {
  Sink previous = std::move(current_sink());
  current_sink() = sink ? std::move(sink) : Sink(default_sink);
  return previous;
}

}  // namespace sysinfo_collector::log
