#include "sysinfo_collector/detail/parsers.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector::detail {

namespace {

// The trimmed text after the first colon of `line`; `line` must hold one.
std::string after_first_colon(std::string_view line) {
  return std::string(trim(line.substr(line.find(':') + 1)));
}

std::u32string lower_code_points(std::u32string text) {
  for (char32_t& cp : text) cp = to_lower(cp);
  return text;
}

// A word boundary sits between positions i-1 and i when exactly one side is a
// word character; the outside of the text counts as non-word.
bool is_boundary(std::u32string_view text, std::size_t i) {
  const bool before = i > 0 && is_word_char(text[i - 1]);
  const bool after = i < text.size() && is_word_char(text[i]);
  return before != after;
}

}  // namespace

std::optional<CpuInfo> parse_lscpu(std::string_view output) {
  std::string count;
  std::string vendor;
  std::string model;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = trim(output.substr(start, end - start));
    start = end + 1;
    // The first test that applies takes the line, even when its value is empty.
    if (contains(line, "CPU(s):") && count.empty()) {
      count = after_first_colon(line);
    } else if (contains(line, "Vendor ID:") && vendor.empty()) {
      vendor = after_first_colon(line);
    } else if (contains(line, "Model name:") && model.empty()) {
      model = after_first_colon(line);
    }
  }
  if (vendor.empty() || count.empty()) return std::nullopt;
  CpuInfo info;
  info.qr_info = vendor + " (" + count + " C)";
  info.full_info = model.empty() ? info.qr_info : vendor + " " + model + " (" + count + " cores)";
  return info;
}

std::string format_memory_gib(std::int64_t kb) {
  const double gib = static_cast<double>(kb) / 1024.0 / 1024.0;
  // to_chars rounds the exact binary value, ties to even, and ignores the locale.
  std::array<char, 512> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), gib, std::chars_format::fixed, 2);
  if (result.ec != std::errc()) throw std::runtime_error("cannot format the memory size");
  std::string text(buffer.data(), result.ptr);
  // "15.50" -> "15.5", "8.00" -> "8.0": drop trailing zeros, keep one decimal.
  while (text.size() >= 2 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text + " GB";
}

std::optional<std::int64_t> read_mem_total(const LineSource& lines) {
  std::optional<std::string> found;
  lines([&](std::string_view line) {
    if (line.substr(0, 9) != "MemTotal:") return true;
    found = std::string(line);
    return false;
  });
  if (!found) return std::nullopt;
  const std::vector<std::string> fields = split_whitespace(*found);
  if (fields.size() < 2) throw std::runtime_error("no value in the line '" + *found + "'");
  const std::optional<std::int64_t> kb = parse_whole_number(fields[1]);
  if (!kb) throw std::runtime_error("not a whole number: '" + fields[1] + "'");
  return kb;
}

std::optional<std::string> lscpu_architecture(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!contains(line, "Architecture") || !contains(line, ":")) continue;
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    const std::string_view value = second == std::string_view::npos
                                       ? line.substr(first + 1)
                                       : line.substr(first + 1, second - first - 1);
    return std::string(trim(value));
  }
  return std::nullopt;
}

std::optional<bool> model_name_is_virtual(std::string_view line) {
  if (!contains(line, "model name") || !contains(line, ":")) return std::nullopt;
  const std::string model = after_first_colon(line);
  return model.empty() || model == "Virtual";
}

std::int64_t combine_verdicts(bool architecture_says_vm, bool detect_virt_says_vm) {
  if (detect_virt_says_vm) return 1;
  // The architecture checks alone do not settle it: undetermined.
  return architecture_says_vm ? -1 : 0;
}

std::vector<std::string> arch_candidates(std::string_view arch) {
  std::vector<std::string> candidates{std::string(arch), lower_text(arch), upper_text(arch)};
  if (arch == "x86_64") {
    candidates.insert(candidates.end(), {"amd64", "x64"});
  } else if (arch == "aarch64") {
    candidates.emplace_back("arm64");
  } else if (arch == "i386") {
    candidates.insert(candidates.end(), {"i686", "x86"});
  }
  return candidates;
}

bool contains_whole_word(std::u32string_view text, std::u32string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t pos = 0; pos + word.size() <= text.size(); ++pos) {
    if (text.compare(pos, word.size(), word) == 0 && is_boundary(text, pos) &&
        is_boundary(text, pos + word.size())) {
      return true;
    }
  }
  return false;
}

bool kernel_names_arch(std::string_view kernel_version, std::string_view arch) {
  const std::u32string kernel = lower_code_points(decode_utf8_text(kernel_version));
  for (const std::string& candidate : arch_candidates(arch)) {
    const std::u32string name = lower_code_points(decode_utf8_text(candidate));
    // The plain substring test is the cheap pre-check; the boundaries decide.
    if (kernel.find(name) != std::u32string::npos && contains_whole_word(kernel, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace sysinfo_collector::detail
