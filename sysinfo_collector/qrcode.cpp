#include "sysinfo_collector/qrcode.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <unistd.h>

#include "sysinfo_collector/collectors/time_info.hpp"
#include "sysinfo_collector/detail/qr_payload.hpp"
#include "sysinfo_collector/detail/qr_symbol.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector {

namespace {

// The keys whose lines come first, in this order, with their short keys;
// every other key is its own short key.
struct FieldMapping {
  std::string_view key;
  std::string_view short_key;
};
constexpr std::array<FieldMapping, 5> kDisplayOrder{{
    {"time", "Time"},
    {"release", "OS"},
    {"spec", "Spec"},
    {"kernel_arch", "Kernel"},
    {"kvm", "Kvm"},
}};

bool is_display_key(std::string_view key) {
  for (const FieldMapping& field : kDisplayOrder) {
    if (field.key == key) return true;
  }
  return false;
}

// Removes every non-overlapping match of `needle`, found in one scan from the
// left: "SerServerver" loses the inner "Server" and leaves "Server".
std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t found = text.find(needle); found != std::string_view::npos;
       found = text.find(needle, pos)) {
    out.append(text.substr(pos, found - pos));
    pos = found + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A line on standard output for a failure that has already been logged. The
// console itself may be what failed (a stream set to throw), and no error
// may leave the QR step, so a failure here is dropped: the log record stays.
void print_failure_line(std::string_view line) {
  try {
    std::cout << line << '\n' << std::flush;
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace detail {

std::string clean_release(std::string_view release) {
  const std::string without_final = remove_all(remove_all(release, "Server"), "(Final)");
  // Splitting drops white space at both ends and between words alike.
  std::string out;
  for (const std::string& word : split_whitespace(without_final)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string build_qr_payload(QrData& data) {
  if (DataValue* release = data.find("release")) *release = clean_release(to_text(*release));

  // A key counts as held whatever its value, empty text included.
  const DataValue* cpu = data.find("cpu");
  const DataValue* memory = data.find("memory");
  if (cpu && memory) {
    data.set("spec", to_text(*cpu) + " | " + to_text(*memory));
  } else if (cpu) {
    data.set("spec", to_text(*cpu));
  } else if (memory) {
    data.set("spec", to_text(*memory));
  }

  std::string payload;
  const auto add_line = [&payload](std::string_view short_key, const DataValue& value) {
    payload.append(short_key);
    payload += ':';
    payload += to_text(value);
    payload += '\n';
  };
  for (const FieldMapping& field : kDisplayOrder) {
    if (const DataValue* value = data.find(field.key)) add_line(field.short_key, *value);
  }
  // cpu and memory travel only inside spec.
  for (const auto& [key, value] : data) {
    if (is_display_key(key) || key == "cpu" || key == "memory") continue;
    add_line(key, value);
  }
  if (!payload.empty()) payload.pop_back();  // no line feed after the last line
  return payload;
}

}  // namespace detail

QrData generate_qr_code_data(const SystemInfo& system_info, const CollectionReport& results) {
  std::string short_time = "unknown";
  if (const ModuleResult* time = results.results.find(TimeInfoCollector::kModuleKey)) {
    if (time->success && time->data) {
      if (const DataValue* value = time->data->find("short_time")) short_time = to_text(*value);
    }
  }
  QrData data;
  data.set("release", system_info.release);
  data.set("cpu", system_info.cpu);
  data.set("memory", system_info.memory);
  data.set("kernel_arch", system_info.kernel_arch);
  data.set("time", short_time);
  data.set("kvm", system_info.kvm);
  return data;
}

QRCodeGenerator::QRCodeGenerator() : logger_(&log::get_logger("qrcode")) {}

QrResult QRCodeGenerator::create_qr_code(QrData& data, std::string_view /*output_path*/) {
  // The output path is accepted for callers that pass one; no file is written.
  try {
    const std::string payload = detail::build_qr_payload(data);
    _print_ascii_qr(payload);
    // The payload's size in UTF-8 is its byte count.
    return {std::nullopt, payload.size()};
  } catch (const std::exception& e) {
    const std::string message = std::string("Error creating QR code: ") + e.what();
    logger_->error(message);
    print_failure_line(message);
    return {std::nullopt, 0};
  }
}

std::string QRCodeGenerator::generate_ascii_qr(std::string_view data) const {
  try {
    const detail::ModuleGrid grid = detail::encode_qr(data, detail::EccLevel::medium, 1);
    std::string drawing = detail::render_text_drawing(grid);
    logger_->info("ASCII QR code generated successfully, data length: " +
                  detail::to_decimal(static_cast<std::int64_t>(detail::count_code_points(data))));
    return drawing;
  } catch (const std::exception& e) {
    logger_->error(std::string("Failed to generate ASCII QR code: ") + e.what());
    return std::string("QR code generation failed: ") + e.what();
  }
}

void QRCodeGenerator::_print_ascii_qr(std::string_view qr_text) const {
  try {
    std::cout << "\n=== QR Code (ASCII) ===\n";
    const detail::ModuleGrid grid = detail::encode_qr(qr_text, detail::EccLevel::low, 1);

    // Half blocks keep a typical symbol on one screen. The Linux virtual
    // console is asked whether its font has them; without them (or without an
    // answer) the symbol is drawn with full blocks, which every font has.
    const char* term = std::getenv("TERM");
    const detail::TerminalKind terminal = detail::terminal_kind(term ? term : "");
    std::optional<detail::FontCoverage> font;
    if (terminal == detail::TerminalKind::linux_console) {
      font = detail::read_font_coverage(STDOUT_FILENO);
    }
    const detail::SymbolStyle style = detail::choose_symbol_style(terminal, font);

    // Light on dark forced on a terminal, so that a light theme does not
    // print the negative; plain glyphs when redirected or asked to, unless
    // colour is forced.
    detail::ColourEnvironment colour_env;
    colour_env.is_terminal = isatty(STDOUT_FILENO) == 1;
    colour_env.term = term;
    colour_env.no_color = std::getenv("NO_COLOR");
    colour_env.force_color = std::getenv("FORCE_COLOR");
    colour_env.clicolor_force = std::getenv("CLICOLOR_FORCE");
    const bool colour = detail::wants_colour(colour_env);

    std::cout << detail::render_symbol(grid, style, colour) << std::flush;
  } catch (const std::exception& e) {
    const std::string message = std::string("Failed to print ASCII QR: ") + e.what();
    logger_->error(message);
    print_failure_line(message);
  }
}

QrResult create_qr_code(QrData& data, std::string_view output_path) {
  return QRCodeGenerator().create_qr_code(data, output_path);
}

}  // namespace sysinfo_collector
