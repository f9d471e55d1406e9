#pragma once
// What the runner remembers between the programs of one collection. Three
// facts come from one program, and every start would otherwise search PATH
// again and ask the same questions of the kernel. Never remembered longer:
// a service's PATH, files and process state change over its life.

namespace sysinfo_collector::detail {

// While one lives in a thread, shell_exec in that thread starts a name it
// has found before (under the same PATH and working directory) from where it
// found it, and searches again only when that start fails; it uses a start's
// setup again for the same pipes and working directory; and it asks once
// whether this process is a subreaper and whether procfs lists its
// children. Nested scopes share the outermost one's memory.
class RunnerScope {
 public:
  RunnerScope();
  RunnerScope(const RunnerScope&) = delete;
  RunnerScope& operator=(const RunnerScope&) = delete;
  ~RunnerScope();

 private:
  bool outermost_;
};

}  // namespace sysinfo_collector::detail
