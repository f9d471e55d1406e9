#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.

#include <filesystem>
#include <string>
#include <string_view>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` (parents created) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;
  // Writes an executable /bin/sh script and returns its path.
  std::filesystem::path script(std::string_view name, std::string_view body) const;

 private:
  std::filesystem::path path_;
};

// The whole content of `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes`, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
