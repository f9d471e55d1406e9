#include "support/fake_system.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string FixtureSystem::machine() const {
  if (!machine_) throw std::runtime_error("uname failed: Operation not permitted");
  return *machine_;
}

void FixtureSystem::put(std::string_view system_path, std::string_view content) const {
  (void)root_.write(std::filesystem::path(system_path).relative_path().string(), content);
}

void FixtureSystem::put_directory(std::string_view system_path) const {
  std::filesystem::create_directories(file(system_path));
}

void FixtureSystem::put_fixture(std::string_view system_path, std::string_view fixture) const {
  put(system_path, fixture_text(fixture));
}

namespace {

std::string fake_path(const std::filesystem::path& dir, FakePrograms::Path mode) {
  std::string path = dir.string();
  const char* old = std::getenv("PATH");
  if (mode == FakePrograms::Path::prepend && old != nullptr) path += std::string(":") + old;
  return path;
}

}  // namespace

FakePrograms::FakePrograms(Path mode) : path_("PATH", fake_path(dir_.path(), mode).c_str()) {}

void FakePrograms::add(std::string_view name, std::string_view output, int status) const {
  add_script(name, "printf '%s' " + shell_quote(output) + "\nexit " + std::to_string(status));
}

void FakePrograms::add_script(std::string_view name, std::string_view body) const {
  (void)dir_.script(name, body);
}

void FakePrograms::add_hanging(std::string_view name) const {
  add_script(name, "exec /bin/sleep 600");
}

std::string fixture_text(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(OZRIN_FIXTURE_DIR) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}
