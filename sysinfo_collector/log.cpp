#include "sysinfo_collector/log.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace sysinfo_collector::log {
namespace {

// Read by every log call before anything else, so that a record below it
// costs one load and no lock.
std::atomic<int> g_root_level{static_cast<int>(Level::warning)};

void default_sink(const Record& record) {
  std::string line;
  line.append(level_name(record.level)).append(":").append(record.logger).append(":");
  line.append(record.message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The registry and the sink, shared by every thread of the caller. Never
// destroyed: loggers are referenced from static objects, and a record may be
// logged while the process exits.
struct State {
  std::mutex registry_mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> registry;

  // A record takes the sink under the lock and calls it outside: the sink may
  // log, block or call set_sink, and stays alive until its last call returns
  // even when another sink has replaced it meanwhile.
  std::mutex sink_mutex;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sink> default_sink = std::make_shared<Sink>(log::default_sink);
};

State* g_state = nullptr;  // set once, by the first state()

// A fork copies the locks as they are, held or not, and the child has one
// thread: so the fork waits for both locks (held briefly: a look-up, a copy
// of the sink pointer), and parent and child let go of them, whichever
// thread of the parent wanted them meanwhile.
void lock_for_fork() {
  g_state->registry_mutex.lock();
  g_state->sink_mutex.lock();
}
void unlock_after_fork() {
  g_state->sink_mutex.unlock();
  g_state->registry_mutex.unlock();
}

State& state() {
  static auto* const instance = [] {
    auto* made = new State();
    made->sink = made->default_sink;
    g_state = made;
    ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return made;
  }();
  return *instance;
}

std::shared_ptr<Sink> current_sink() {
  State& s = state();
  const std::lock_guard lock(s.sink_mutex);
  return s.sink;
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

bool Logger::is_enabled_for(Level level) const {
  return static_cast<int>(level) >= g_root_level.load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string_view message) const {
  if (!is_enabled_for(level)) return;
  const std::shared_ptr<Sink> sink = current_sink();
  (*sink)(Record{name_, level, std::string(message)});
}

Logger& get_logger(std::string_view name) {
  State& s = state();
  const std::lock_guard lock(s.registry_mutex);
  auto it = s.registry.find(name);
  if (it == s.registry.end()) {
    it = s.registry.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_root_level(int level) { g_root_level.store(level, std::memory_order_relaxed); }
void set_root_level(Level level) { set_root_level(static_cast<int>(level)); }
int root_level() { return g_root_level.load(std::memory_order_relaxed); }

Sink set_sink(Sink sink) {
  State& s = state();
  // Made before the lock: copying the caller's function may allocate or throw.
  std::shared_ptr<Sink> next = sink ? std::make_shared<Sink>(std::move(sink)) : s.default_sink;
  std::shared_ptr<Sink> previous;
  {
    const std::lock_guard lock(s.sink_mutex);
    previous = std::exchange(s.sink, std::move(next));
  }
  // A record may still be running the previous sink (in another thread, or
  // in this one when a sink replaces itself): the caller gets a copy, and the
  // last holder to let go destroys it, outside the lock: its captures'
  // destructors may log.
  return *previous;
}

}  // namespace sysinfo_collector::log
