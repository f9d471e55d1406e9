#pragma once
// What every fuzz target shares: a check that survives NDEBUG and stops the
// run with the broken invariant named, and the splitting of one fuzz input
// into several texts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

// Aborts (a crash to libFuzzer, a failure to the replay test) when `cond` is false.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between the `separator` bytes, empty ones included
// (n separators give n + 1 pieces).
inline std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The pieces of `input` between NUL bytes: lets one input carry several
// texts (keys and values, a kernel release and an architecture) while
// every text stays free to hold any other byte.
inline std::vector<std::string_view> pieces(std::string_view input) {
  return split_at(input, '\0');
}

// Writes `bytes` to a file of this process under /tmp (one per `name`,
// rewritten for every input) and returns its path: for the readers that
// take a path rather than a text. The files go when the process exits.
inline std::string write_temp(std::string_view name, std::string_view bytes) {
  static std::vector<std::string> created;
  std::string path = "/tmp/ozrin-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name);
  if (std::find(created.begin(), created.end(), path) == created.end()) {
    if (created.empty()) {
      std::atexit([] {
        for (const std::string& file : created) ::unlink(file.c_str());
      });
    }
    created.push_back(path);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  FUZZ_CHECK(out.good());
  return path;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
