#pragma once
// Runs a program (usually the built ozrin) as a child with a chosen working
// directory, arguments and environment, and captures both output streams.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
  std::vector<std::string> args;                  // after the program name
  std::filesystem::path cwd = ".";
  std::map<std::string, std::string> env;         // set on top of the test's environment
  std::vector<std::string> unset_env;             // removed from the environment
  // Send SIGINT to the program this long after it starts.
  std::optional<std::chrono::milliseconds> interrupt_after;
  // Send SIGINT once standard output holds this text.
  std::optional<std::string> interrupt_on_output;
  std::chrono::seconds kill_after{120};            // safety net: SIGKILL
};

struct RunResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

RunResult run_binary(const std::filesystem::path& program, const RunOptions& options = {});

// The lines of `text`, split at line feeds (a final line feed gives no empty line).
std::vector<std::string> lines_of(const std::string& text);
