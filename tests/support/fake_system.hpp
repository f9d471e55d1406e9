#pragma once
// Test doubles for the collectors' view of the system: a fixture tree that
// stands in for the fixed system paths and the uname machine field, and a
// directory of fake programs put first on PATH.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo_collector/detail/system_access.hpp"

// Staging a whole machine for the built program: the unshare(1) that makes
// the private mount namespace, the exit status a staging script gives when
// it cannot set the machine up, and a configuration enabling every module.
inline constexpr const char* kUnshare = "/usr/bin/unshare";
inline constexpr int kSetupFailed = 77;
inline constexpr const char* kAllModules =
    "[modules]\nhardware_info = true,true\ncaldraos_info = true,true\n"
    "time_info = true,true\nkvm_detection = true,true\n";

// Maps every system path into a temporary tree: /proc/meminfo is read from
// <root>/proc/meminfo. The machine field is whatever the test sets; without
// one, reading it fails as a failing uname call would.
class FixtureSystem final : public sysinfo_collector::detail::SystemAccess {
 public:
  explicit FixtureSystem(std::optional<std::string> machine = "x86_64")
      : machine_(std::move(machine)) {}

  std::filesystem::path file(const std::filesystem::path& system_path) const override {
    return root_.path() / system_path.relative_path();
  }
  std::string machine() const override;

  // Writes `content` at the system path `system_path` inside the tree.
  void put(std::string_view system_path, std::string_view content) const;
  // Puts a directory where the system path is: opening works, reading fails.
  void put_directory(std::string_view system_path) const;
  // Copies a file of tests/fixtures to the system path.
  void put_fixture(std::string_view system_path, std::string_view fixture) const;
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  std::optional<std::string> machine_;
};

// A directory of fake programs put first on PATH for the life of the object
// (or made the whole PATH, so that every other program is missing); the old
// PATH comes back afterwards. Scripts should use shell built-ins or absolute
// paths only.
class FakePrograms {
 public:
  enum class Path { prepend, only };
  explicit FakePrograms(Path mode = Path::prepend);
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program that prints `output` exactly and exits with `status`.
  void add(std::string_view name, std::string_view output, int status = 0) const;
  // A program with this /bin/sh body.
  void add_script(std::string_view name, std::string_view body) const;
  // A program that hangs far longer than any time-out.
  void add_hanging(std::string_view name) const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;  // after dir_: it names the directory
};

// A fixture file's content (tests/fixtures/<name>).
std::string fixture_text(std::string_view name);

// Single-quotes `text` for /bin/sh.
std::string shell_quote(std::string_view text);
