// The result files: summary.json and processed_data.json, and the digest of
// one module's values. JSON and SHA-256 stay inside this file: nlohmann/json
// costs seconds of compile time in every file that includes it.

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "sysinfo_collector/results.hpp"
#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/log.hpp"

namespace sysinfo_collector {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSummaryFile = "summary.json";
constexpr const char* kProcessedFile = "processed_data.json";

// A sorted json object gives the canonical order: keys compare as bytes,
// which for UTF-8 is the order of code points.
nlohmann::json to_canonical(const HashValue& value) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool flag) const { return flag; }
    nlohmann::json operator()(std::int64_t number) const { return number; }
    nlohmann::json operator()(const std::string& text) const { return text; }
    nlohmann::json operator()(const HashValue::Array& array) const {
      nlohmann::json out = nlohmann::json::array();
      for (const HashValue& element : array) out.push_back(to_canonical(element));
      return out;
    }
    nlohmann::json operator()(const HashValue::Object& object) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, element] : object) out[key] = to_canonical(element);
      return out;
    }
  };
  return std::visit(Visitor{}, value.value);
}

std::string sha256_hex(std::string_view bytes) {
  sha256_ctx context{};
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) detail::append_hex(hex, byte);
  return hex;
}

// The form of a file error of every file module (detail::file_error_text).
[[noreturn]] void throw_file_error(const fs::path& path, int errnum) {
  throw std::runtime_error(detail::file_error_text(path, detail::errno_text(errnum)));
}

// A hidden name beside `target` that never ends in ".json", so a reader
// that globs *.json never meets a half-written file.
fs::path temporary_name(const fs::path& target) {
  thread_local std::mt19937_64 generator{std::random_device{}() ^
                                         static_cast<std::uint64_t>(::getpid())};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
  return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// Replaces `target` with `content` so that a reader sees either the old or
// the new file: the bytes go to a temporary file in the same directory,
// which is flushed to disk and renamed over `target`. A symbolic link at
// `target` is replaced, not followed. The temporary file has its final mode,
// owner and group before its first byte, so that nobody can open it who could
// not open the file it replaces: a regular file's mode, and its owner and
// group where the process may give them (else the group gets no access); a
// new one the process's default mode, as a plain create would give. It is
// removed on every failure.
void replace_file(const fs::path& target, std::string_view content) {
  // A file replaced keeps its mode (a caller that made summary.json 0600
  // keeps it private); a new file, or a link at the name, gets the defaults.
  struct stat old {};
  const bool replaces = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path temporary;
  detail::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = temporary_name(target);
    // No permission at all until the mode is set, for a file replaced.
    fd.reset(::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    replaces ? 0 : 0666));
    if (!fd && errno != EEXIST) throw_file_error(target, errno);
  }
  if (!fd) throw_file_error(target, EEXIST);

  // A failure names the file being replaced: the temporary one is gone.
  const auto fail = [&](int errnum) {
    fd.reset();
    ::unlink(temporary.c_str());
    throw_file_error(target, errnum);
  };
  if (replaces) {
    mode_t mode = old.st_mode & 07777;
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) fail(errno);
    // Owner and group are changed only where they differ: under a service's
    // filter of privileged calls even a change to the same owner is refused,
    // or kills the process. The owner first: a change of owner clears the
    // set-ID bits of the mode. Without the right to give the owner, the
    // group alone; without that either, the group of the new file (this
    // process's) gets nothing: it need not be among the old file's readers.
    const bool owner_given =
        made.st_uid != old.st_uid && ::fchown(fd.get(), old.st_uid, old.st_gid) == 0;
    if (!owner_given && made.st_gid != old.st_gid &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
      mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    if (::fchmod(fd.get(), mode) != 0) fail(errno);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the new name
  // pointing at a file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail(errno);
  if (const int errnum = fd.close(); errnum != 0) fail(errnum);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
}

// The summary's time stamp: the clock read once. Outside the years a stamp
// may show (see detail::format_stamp) nothing is written: logged and thrown.
std::string stamp(const std::function<detail::Instant()>& now, const log::Logger& logger) {
  try {
    return detail::iso_timestamp(now());
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to save results: ") + e.what());
    throw;
  }
}

}  // namespace

HashValue::HashValue(const DataValue& data) {
  if (const auto* text = std::get_if<std::string>(&data)) {
    value = *text;
  } else {
    value = std::get<std::int64_t>(data);
  }
}

HashValue::HashValue(const CollectorData& data) {
  Object object;
  object.reserve(data.size());
  for (const auto& [key, element] : data) object.emplace_back(key, HashValue(element));
  value = std::move(object);
}

std::string generate_simple_hash(const HashValue& data) {
  return sha256_hex(to_canonical(data).dump());
}

std::string generate_simple_hash(const CollectorData& data) {
  return generate_simple_hash(HashValue(data));
}

std::pair<std::string, std::int64_t> save_results(const CollectionReport& results,
                                                  const std::string& output_dir) {
  return detail::save_results(results, output_dir, detail::realtime_now);
}

std::pair<std::string, std::int64_t> detail::save_results(const CollectionReport& results,
                                                          const std::string& output_dir,
                                                          const std::function<Instant()>& now) {
  const log::Logger& logger = log::get_logger("core_collector.save");

  // The directory, with its parents; an existing one is accepted as it is.
  if (output_dir.empty()) throw_file_error(output_dir, ENOENT);
  const fs::path directory(output_dir);
  std::error_code created;
  fs::create_directories(directory, created);
  if (created) throw_file_error(directory, created.value());

  // Both records, every digest included, before either file is opened.
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["timestamp"] = stamp(now, logger);
  summary["success_count"] = results.success_count;
  summary["failed_count"] = results.failed_count;
  summary["total_modules"] = results.total_modules;
  nlohmann::ordered_json& modules = summary["modules"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json processed = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : results.results) {
    nlohmann::ordered_json module = nlohmann::ordered_json::object();
    module["name"] = entry.name;
    module["success"] = entry.success;
    module["error"] = entry.error ? nlohmann::ordered_json(*entry.error) : nullptr;
    modules[key] = std::move(module);
    if (entry.success && entry.data && !entry.data->empty()) {
      const std::string hash = generate_simple_hash(*entry.data);
      nlohmann::ordered_json member = nlohmann::ordered_json::object();
      member["name"] = entry.name;
      member["data_hash"] = hash;
      member["fingerprint"] = hash.substr(0, 16);
      processed[key] = std::move(member);
    }
  }
  // Serialised before writing, too: text that is not valid UTF-8 fails here,
  // while both files are still untouched.
  const std::string summary_text = summary.dump(2);
  const std::string processed_text = processed.empty() ? std::string() : processed.dump(2);

  const fs::path summary_path = directory / kSummaryFile;
  replace_file(summary_path, summary_text);
  logger.info("Summary saved to: " + summary_path.string());

  const auto processed_count = static_cast<std::int64_t>(processed.size());
  if (processed_count > 0) {
    const fs::path processed_path = directory / kProcessedFile;
    replace_file(processed_path, processed_text);
    logger.info("Processed data saved to: " + processed_path.string());
  }
  return {summary_path.string(), processed_count};
}

}  // namespace sysinfo_collector
