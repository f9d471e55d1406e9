#pragma once
// The pure steps of the collectors: parsing program output and kernel files,
// formatting the memory size, matching architecture names in kernel releases,
// and combining the virtual-machine verdicts. No process is run and no file
// is opened here: read_mem_total takes its lines from the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo_collector::detail {

// The CPU texts of the hardware collector.
struct CpuInfo {
  std::string full_info;  // VendorA Example 8-Core Processor (8 cores)
  std::string qr_info;    // VendorA (8 C)

  bool operator==(const CpuInfo&) const = default;
};

// Reads the output of lscpu. Each line is trimmed and taken by the first of
// these tests that applies: contains "CPU(s):" while the count is open,
// "Vendor ID:" while the vendor is open, "Model name:" while the model name is
// open; the value is the trimmed text after the line's first colon, and an
// empty value leaves the field open. Empty when the vendor or the count stays
// open; the model name is optional.
[[nodiscard]] std::optional<CpuInfo> parse_lscpu(std::string_view output);

// A MemTotal value in kB as "{GiB} GB": rounded to two decimals from the exact
// double with ties to even, trailing zeros dropped but one decimal kept
// (16908288 -> "16.12 GB", 8388608 -> "8.0 GB"). Locale-independent.
[[nodiscard]] std::string format_memory_gib(std::int64_t kb);

// Hands each line of a text to the visitor until it returns false.
using LineVisitor = std::function<bool(std::string_view line)>;
using LineSource = std::function<void(const LineVisitor& visit)>;

// The value of the first line of a meminfo file that begins with "MemTotal:",
// in kB; nothing after that line is read. Empty when no line begins so.
// Throws std::runtime_error when the file cannot be read, is not valid UTF-8
// up to that line, or the line's second field is not a whole number. The
// lines come from `lines` (the collector passes its system access's
// scan_lines_if_present; what that throws passes through).
[[nodiscard]] std::optional<std::int64_t> read_mem_total(const LineSource& lines);

// The architecture named by lscpu: of the first line that contains
// "Architecture" and a colon, the trimmed text between its first and second
// colon (or the line's end). Empty when no line qualifies.
[[nodiscard]] std::optional<std::string> lscpu_architecture(std::string_view output);

// A line of /proc/cpuinfo: empty when it is no model-name line (it lacks
// "model name" or a colon); otherwise whether the model name (after the first
// colon, trimmed) says a virtual CPU: empty or exactly "Virtual".
[[nodiscard]] std::optional<bool> model_name_is_virtual(std::string_view line);

// The virtual-machine flag from the architecture checks and
// systemd-detect-virt: 1 when the latter says yes, 0 when neither does, -1
// when only the architecture checks do.
[[nodiscard]] std::int64_t combine_verdicts(bool architecture_says_vm, bool detect_virt_says_vm);

// The names under which a kernel release may carry the architecture `arch`:
// itself, lower-cased, upper-cased, then its aliases (x86_64: amd64, x64;
// aarch64: arm64; i386: i686, x86), chosen by exact comparison.
[[nodiscard]] std::vector<std::string> arch_candidates(std::string_view arch);

// True when `word` occurs in `text` with a word boundary right before and
// right after it, at any of its occurrences. A boundary is where a word
// character (is_word_char) meets a non-word character or an end of the text.
[[nodiscard]] bool contains_whole_word(std::u32string_view text, std::u32string_view word);

// True when the kernel release names the architecture or an alias as a whole
// word, letter case ignored on both sides (6.1.0-9-amd64 names x86_64;
// 6.6.30_x86_64 does not). Throws std::runtime_error when either text is not
// valid UTF-8.
[[nodiscard]] bool kernel_names_arch(std::string_view kernel_version, std::string_view arch);

}  // namespace sysinfo_collector::detail
