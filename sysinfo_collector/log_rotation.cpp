// Line-count log rotation into gzip backups, and pruning of old backups.
//
// Both the count and the copy stream the log in blocks of 64 KiB, so a log of
// any size costs the same small amount of memory; only what writers append
// while a rotation runs is held, at most 8 MiB of it.

#include "sysinfo_collector/log_rotation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockSize = std::size_t{64} * 1024;
constexpr int kCatchUpPasses = 3;
// A read can land in the middle of a writer's append: the kernel makes a
// write that spans pages visible a page at a time. Truncating then would
// keep the line's first part in the backup and destroy the rest, so while
// the copy ends inside a line, up to this many further rounds read on or
// wait for the rest of it. The waits start short (the rest of a page is
// microseconds away) and grow, for a writer that lost its processor halfway
// through; a log whose last line never ends costs about 70 ms in all.
// Nothing is lost while waiting: an append holds the log's inode lock, so
// no other append can slip in until the unfinished one is complete.
constexpr int kLineEndRounds = 20;
constexpr auto kLineEndFirstWait = std::chrono::microseconds(50);
constexpr auto kLineEndLongestWait = std::chrono::microseconds(5000);
// At most this much of what writers append during a rotation is held
// uncompressed (see BackupCopy).
constexpr std::size_t kHeldLimit = std::size_t{8} * 1024 * 1024;
constexpr std::string_view kBackupSuffix = ".log.gz";

std::runtime_error os_error(const std::string& what, int errnum) {
  return std::runtime_error(what + ": " + detail::errno_text(errnum));
}

// A file descriptor with the reads and writes of a rotation.
class File {
 public:
  File(const std::string& path, int flags, mode_t mode = 0)
      : fd_(::open(path.c_str(), flags, mode)) {}

  [[nodiscard]] bool is_open() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Reads up to `size` bytes; 0 at the end of the file. Throws on failure.
  std::size_t read(unsigned char* data, std::size_t size, const std::string& name) {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), data, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw os_error("cannot read " + name, errno);
    }
  }

  void write_all(const unsigned char* data, std::size_t size, const std::string& name) {
    while (size > 0) {
      const ssize_t put = ::write(fd_.get(), data, size);
      if (put < 0) {
        if (errno == EINTR) continue;
        throw os_error("cannot write " + name, errno);
      }
      data += put;
      size -= static_cast<std::size_t>(put);
    }
  }

  // Closes and reports a failure that only the close reveals (a delayed
  // write error on some file systems).
  void close_checked(const std::string& name) {
    if (const int error = fd_.close(); error != 0) throw os_error("cannot write " + name, error);
  }

  void close() { fd_.reset(); }

 private:
  detail::UniqueFd fd_;
};

// Why `mode` is refused, as the text of an error about `path`.
std::runtime_error not_regular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return os_error("cannot read " + path, EISDIR);
  return std::runtime_error("cannot read " + path + ": not a regular file");
}

// Opens the regular file at `path` (links followed) without blocking, and
// refuses anything else before reading a byte: a FIFO would wait for a
// writer or hand over that writer's lines, and a device such as /dev/zero
// never ends.
File open_regular(const std::string& path, int flags) {
  // Looked at before opening, so that a refused FIFO's writer is never
  // woken by an open of ours.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error("cannot open " + path, errno);
  if (!S_ISREG(st.st_mode)) throw not_regular(path, st.st_mode);
  File file(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (!file.is_open()) throw os_error("cannot open " + path, errno);
  // Something else may have been put at the path since.
  if (::fstat(file.fd(), &st) != 0) throw os_error("cannot read " + path, errno);
  if (!S_ISREG(st.st_mode)) throw not_regular(path, st.st_mode);
  return file;
}

// UTF-8 validation that carries an unfinished sequence from one block to
// the next. Rejects overlong forms, surrogates and values above U+10FFFF.
class Utf8Validator {
 public:
  // Empty on success; otherwise what is wrong, with the byte's offset in the file.
  std::string feed(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
      if (pending_ == 0) {
        // Runs of ASCII, the bulk of any log, go eight bytes at a time.
        while (i + 8 <= size) {
          std::uint64_t word = 0;
          std::memcpy(&word, data + i, 8);
          if ((word & 0x8080808080808080ULL) != 0) break;
          i += 8;
        }
        if (i >= size) break;
        const unsigned char lead = data[i];
        if (lead < 0x80) {
          ++i;
          continue;
        }
        low_ = 0x80, high_ = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
          pending_ = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
          pending_ = 2;
          if (lead == 0xE0) low_ = 0xA0;   // overlong
          if (lead == 0xED) high_ = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
          pending_ = 3;
          if (lead == 0xF0) low_ = 0x90;   // overlong
          if (lead == 0xF4) high_ = 0x8F;  // above U+10FFFF
        } else {
          return bad_byte(lead, offset_ + i);
        }
        ++i;
        continue;
      }
      const unsigned char next = data[i];
      if (next < low_ || next > high_) return bad_byte(next, offset_ + i);
      low_ = 0x80, high_ = 0xBF;
      --pending_;
      ++i;
    }
    offset_ += size;
    return {};
  }

  // Empty when the text ended on a whole character.
  [[nodiscard]] std::string finish() const {
    if (pending_ == 0) return {};
    return "incomplete UTF-8 sequence at the end of the file";
  }

 private:
  static std::string bad_byte(unsigned char byte, std::uint64_t offset) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "invalid UTF-8 byte 0x";
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
    return text + " at offset " + detail::to_decimal(static_cast<std::int64_t>(offset));
  }

  int pending_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  std::uint64_t offset_ = 0;
};

// Counts lines with universal line ends across block boundaries: every CR
// and every LF ends a line, except an LF right after a CR (one CR LF ending),
// even when the CR closed the previous block.
class LineCounter {
 public:
  void feed(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = begin + size;
    std::int64_t endings = std::count(begin, end, '\n');
    if (after_cr_ && begin[0] == '\n') --endings;
    for (const char* cr = begin;
         (cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr))));
         ++cr) {
      ++endings;
      if (cr + 1 < end && cr[1] == '\n') --endings;
    }
    lines_ += endings;
    after_cr_ = begin[size - 1] == '\r';
    open_line_ = begin[size - 1] != '\n' && begin[size - 1] != '\r';
  }

  // The count, with a last line that has no ending.
  [[nodiscard]] std::int64_t total() const { return lines_ + (open_line_ ? 1 : 0); }

 private:
  std::int64_t lines_ = 0;
  bool after_cr_ = false;
  bool open_line_ = false;
};

std::int64_t count_lines(const std::string& log_file) {
  File file = open_regular(log_file, O_RDONLY);
  std::vector<unsigned char> buffer(kBlockSize);
  Utf8Validator validator;
  LineCounter counter;
  for (;;) {
    const std::size_t got = file.read(buffer.data(), buffer.size(), log_file);
    if (got == 0) break;
    if (std::string error = validator.feed(buffer.data(), got); !error.empty()) {
      throw std::runtime_error(error);
    }
    counter.feed(buffer.data(), got);
  }
  if (std::string error = validator.finish(); !error.empty()) throw std::runtime_error(error);
  return counter.total();
}

// "app.log" -> ("app", ".log"); "a.b.log" -> ("a.b", ".log"); "service" and
// ".profile" have no extension: a dot needs something other than dots before it.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  const std::size_t first_other = name.find_first_not_of('.');
  if (first_other == std::string::npos || first_other > dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The gzip header's name field is Latin-1: the UTF-8 name converted, or
// empty when some character of it has no Latin-1 form.
std::optional<std::string> latin1_name(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    if (!detail::decode_utf8(utf8, pos, cp) || cp > 0xFF || cp == 0) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

// One gzip member at level 9 written straight to a file descriptor.
class GzipWriter {
 public:
  GzipWriter(File& out, std::string name, std::optional<std::string> header_name,
             std::chrono::system_clock::time_point mtime)
      : out_(out),
        name_(std::move(name)),
        header_name_(std::move(header_name)),
        buffer_(kBlockSize) {
    if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot start compression for " + name_);
    }
    header_.os = 3;  // Unix; a zeroed header would say FAT
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    // 0 means "no time stamp": the field cannot hold times outside 1970..2106.
    header_.time = seconds > 0 && seconds <= std::numeric_limits<std::uint32_t>::max()
                       ? static_cast<uLong>(seconds)
                       : 0;
    if (header_name_) {
      header_.name = reinterpret_cast<Bytef*>(header_name_->data());  // kept alive by this object
    }
    if (deflateSetHeader(&stream_, &header_) != Z_OK) {
      deflateEnd(&stream_);
      throw std::runtime_error("cannot start compression for " + name_);
    }
  }
  ~GzipWriter() { deflateEnd(&stream_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const unsigned char* data, std::size_t size) { run(data, size, Z_NO_FLUSH); }
  // Hands everything compressed so far to the file, on a byte boundary; the
  // member goes on after it.
  void flush() { run(nullptr, 0, Z_SYNC_FLUSH); }
  void finish() { run(nullptr, 0, Z_FINISH); }

 private:
  void run(const unsigned char* data, std::size_t size, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);  // zlib's interface; the input is not written
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("compression failed for " + name_);
      out_.write_all(buffer_.data(), buffer_.size() - stream_.avail_out, name_);
      if (flush == Z_FINISH ? status == Z_STREAM_END
                            : stream_.avail_in == 0 && stream_.avail_out != 0) {
        return;
      }
    }
  }

  File& out_;
  std::string name_;
  std::optional<std::string> header_name_;
  std::vector<unsigned char> buffer_;
  z_stream stream_{};
  gz_header header_{};
};

// Copies the log into the backup. What the log holds when the copy starts
// is compressed as it is read, a block at a time. What writers append after
// that is caught up raw into memory and compressed only once the log has
// been emptied: reading is many times faster than deflate at level 9, so
// the catch-up passes shrink quickly even under a writer that outpaces the
// compressor, and no compression (nor any write to the backup) follows the
// last read of the log before its truncation.
class BackupCopy {
 public:
  BackupCopy(File& log, const std::string& log_name, GzipWriter& backup)
      : log_(log),
        log_name_(log_name),
        backup_(backup),
        buffer_(kBlockSize),
        held_(new unsigned char[kHeldLimit]) {}  // pages are touched only when used

  // Reads at most `limit` bytes from the log's current position and
  // compresses them; returns how many it read (fewer when the log ends sooner).
  std::uint64_t copy(std::uint64_t limit) {
    std::uint64_t copied = 0;
    while (copied < limit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit - copied));
      const std::size_t got = log_.read(buffer_.data(), want, log_name_);
      if (got == 0) break;
      backup_.write(buffer_.data(), got);
      last_byte_ = buffer_[got - 1];
      copied += got;
    }
    return copied;
  }

  // Like `copy`, but holds what it reads uncompressed; only when the held
  // bytes reach their limit are they compressed before the pass goes on.
  std::uint64_t catch_up(std::uint64_t limit) {
    std::uint64_t copied = 0;
    while (copied < limit) {
      if (held_size_ == kHeldLimit) compress_held();
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(kHeldLimit - held_size_, limit - copied));
      const std::size_t got = log_.read(held_.get() + held_size_, want, log_name_);
      if (got == 0) break;
      held_size_ += got;
      last_byte_ = held_[held_size_ - 1];
      copied += got;
    }
    return copied;
  }

  // Whether what was read so far ends inside a line.
  [[nodiscard]] bool ends_mid_line() const { return last_byte_ != '\n'; }

  void compress_held() {
    backup_.write(held_.get(), held_size_);
    held_size_ = 0;
  }

 private:
  File& log_;
  const std::string& log_name_;
  GzipWriter& backup_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<unsigned char[]> held_;
  std::size_t held_size_ = 0;
  unsigned char last_byte_ = '\n';  // an empty copy ends no line
};

// Removes a backup that this rotation created, unless told to keep it: a
// partial backup would pass for a real one.
class PartialBackup {
 public:
  explicit PartialBackup(std::string path) : path_(std::move(path)) {}
  ~PartialBackup() {
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialBackup(const PartialBackup&) = delete;
  PartialBackup& operator=(const PartialBackup&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

void sync_file(File& file, const std::string& name) {
  // EINVAL: a file that cannot be synced (a special file); nothing to wait for.
  if (::fsync(file.fd()) != 0 && errno != EINVAL) throw os_error("cannot write " + name, errno);
}

std::uint64_t file_size(const File& file, const std::string& name) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw os_error("cannot read " + name, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_timestamp(std::string_view text) {
  // YYYYmmdd_HHMMSS
  if (text.size() != 15 || text[8] != '_') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// The rank of a backup among the candidates: the stamp right before
// ".log.gz". The text between the first and second "_" cannot tell apart two
// backups of one day and, for a stem with "_", is a piece of the stem; it is
// used only for a name that carries no stamp, with ".log.gz" removed from it.
std::string backup_sort_key(std::string_view name) {
  if (name.size() >= kBackupSuffix.size() + 15) {
    const std::string_view stamp = name.substr(name.size() - kBackupSuffix.size() - 15, 15);
    if (is_timestamp(stamp)) return std::string(stamp);
  }
  const std::size_t first = name.find('_');
  const std::size_t second = name.find('_', first + 1);
  const std::string_view piece =
      name.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  std::string key;
  for (std::size_t pos = 0; pos < piece.size();) {
    if (piece.substr(pos, kBackupSuffix.size()) == kBackupSuffix) {
      pos += kBackupSuffix.size();
    } else {
      key.push_back(piece[pos++]);
    }
  }
  return key;
}

}  // namespace

LogRotator::LogRotator(std::int64_t max_lines) : LogRotator(max_lines, {}) {}

LogRotator::LogRotator(std::int64_t max_lines, detail::RotationEnvironment environment)
    : max_lines_(max_lines),
      logger_(&log::get_logger("log_rotator")),
      environment_(std::move(environment)) {
  if (!environment_.now) environment_.now = [] { return std::chrono::system_clock::now(); };
}

std::int64_t LogRotator::count_log_lines(const std::string& log_file) const {
  if (!detail::path_exists(log_file)) return 0;
  try {
    return count_lines(log_file);
  } catch (const std::exception& e) {
    logger_->error("Failed to count lines in " + log_file + ": " + e.what());
    return 0;
  }
}

bool LogRotator::rotate_log(const std::string& log_file) {
  if (!detail::path_exists(log_file)) return false;
  const std::int64_t line_count = count_log_lines(log_file);
  if (line_count <= max_lines_) return false;
  try {
    _rotate(log_file, line_count);
    return true;
  } catch (const std::exception& e) {
    logger_->error("Failed to rotate log " + log_file + ": " + e.what());
    return false;
  }
}

bool LogRotator::check_and_rotate(const std::string& log_file) { return rotate_log(log_file); }

void LogRotator::_rotate(const std::string& log_file, std::int64_t line_count) {
  // The order: name the backup; open the log (a regular file only) for
  // reading and appending, so that the truncation hits the very file that
  // was copied; create the backup exclusively; copy; make that copy durable;
  // catch up with what writers appended meanwhile; empty the log; append
  // the header; finish the backup and make it durable.
  //
  // Every line that a writer appends between the last read of the log and
  // its truncation is lost, so nothing but the size check and the truncation
  // itself stands there: no sync, no compression, no allocation or freeing,
  // no logging. The one exception is a log that ends inside a line and stops
  // growing: the short waits for the rest of that line come before it is
  // cut in two.
  const auto rotated_at = environment_.now();
  const fs::path log_path(log_file);
  const std::string log_name = log_path.filename().string();
  // The header names the backup, and a log that is not UTF-8 is never
  // counted again: such a name would leave the log unrotatable for ever.
  if (!detail::is_valid_utf8(log_name)) {
    throw std::runtime_error("the file name is not valid UTF-8");
  }
  const auto [stem, ext] = split_extension(log_name);
  const std::string backup_name =
      stem + "_" + detail::format_local_time(rotated_at, "%Y%m%d_%H%M%S") + ext + ".gz";
  const std::string backup_path = (log_path.parent_path() / backup_name).string();

  // Appending: whatever writers add once the log is emptied stays before
  // the header instead of under it.
  File log = open_regular(log_file, O_RDWR | O_APPEND);

  // Never replace a backup: a second rotation within the same second would
  // otherwise overwrite the first one's content.
  File backup(backup_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!backup.is_open()) {
    if (errno == EEXIST) throw std::runtime_error("backup " + backup_path + " already exists");
    throw os_error("cannot create backup " + backup_path, errno);
  }
  PartialBackup partial(backup_path);
  GzipWriter gzip(backup, backup_path,
                  latin1_name(std::string_view(backup_name).substr(0, backup_name.size() - 3)),
                  rotated_at);
  BackupCopy copy(log, log_file, gzip);
  const auto finish_backup = [&] {
    copy.compress_held();
    gzip.finish();
    sync_file(backup, backup_path);
    backup.close_checked(backup_path);
  };

  // Each pass is bounded by the size seen when it starts, so a writer that
  // never stops cannot keep the copy running.
  std::uint64_t copied = copy.copy(file_size(log, log_file));
  // What is copied so far goes to disk now, while the log is still whole;
  // the catch-up passes then take in what was appended meanwhile.
  gzip.flush();
  sync_file(backup, backup_path);
  auto line_end_wait = kLineEndFirstWait;
  for (int round = 1; round <= kCatchUpPasses + kLineEndRounds; ++round) {
    const bool mid_line = copy.ends_mid_line();
    if (round > kCatchUpPasses && !mid_line) break;
    if (environment_.before_catch_up) environment_.before_catch_up(round);
    // The size check right before the truncation: another pass while the
    // log grew and passes remain.
    const std::uint64_t size = file_size(log, log_file);
    if (size < copied) break;  // the log shrank under us
    if (size == copied) {
      if (!mid_line) break;
      std::this_thread::sleep_for(line_end_wait);
      line_end_wait = std::min(line_end_wait * 2, kLineEndLongestWait);
      continue;
    }
    const std::uint64_t gained = copy.catch_up(size - copied);
    if (gained == 0) break;
    copied += gained;
  }

  // Truncated in place: writers that hold the log open keep writing to it.
  if (::ftruncate(log.fd(), 0) != 0) {
    const int error = errno;
    // The log is whole: a complete backup of it does no harm.
    finish_backup();
    partial.keep();
    throw os_error("cannot truncate " + log_file, error);
  }
  // From here on the backup holds the only copy of the old lines.
  partial.keep();
  const std::string count = detail::to_decimal(line_count);
  std::string header_error;
  try {
    const std::string header = "# Log rotated at " + detail::iso_timestamp(environment_.now()) +
                               "\n# Previous log backed up to: " + backup_name +
                               "\n# Previous log had " + count + " lines\n\n";
    log.write_all(reinterpret_cast<const unsigned char*>(header.data()), header.size(), log_file);
    log.close_checked(log_file);
  } catch (const std::exception& e) {
    // The backup is finished all the same.
    header_error = e.what();
  }
  finish_backup();
  if (!header_error.empty()) throw std::runtime_error(header_error);

  logger_->info("Log rotated: " + log_file + " -> " + backup_path + " (" + count + " lines)");
  std::cout << "Log rotated: " << backup_name << " (" << count << " lines)\n" << std::flush;
}

std::size_t LogRotator::cleanup_old_backups(const std::string& log_dir,
                                            std::size_t keep_count) const {
  const fs::path directory = log_dir.empty() ? fs::path(".") : fs::path(log_dir);
  struct Candidate {
    std::string name;
    std::string key;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  const auto fail_listing = [&] {
    logger_->error("Failed to cleanup old backups in " + directory.string() + ": " +
                   error.message());
    return std::size_t{0};
  };
  // Listing order; a candidate is a regular file (links followed) whose
  // name ends in ".log.gz" and contains "_".
  fs::directory_iterator it(directory, error);
  if (error) return fail_listing();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail_listing();
    const std::string name = it->path().filename().string();
    if (name.size() < kBackupSuffix.size() ||
        name.compare(name.size() - kBackupSuffix.size(), kBackupSuffix.size(), kBackupSuffix) !=
            0 ||
        name.find('_') == std::string::npos) {
      continue;
    }
    std::error_code status_error;
    if (!it->is_regular_file(status_error)) continue;
    candidates.push_back({name, backup_sort_key(name)});
  }
  if (error) return fail_listing();

  // Newest first; equal keys keep the listing's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  std::size_t cleaned = 0;
  for (std::size_t i = keep_count; i < candidates.size(); ++i) {
    const std::string path = (directory / candidates[i].name).string();
    if (::unlink(path.c_str()) != 0) {
      logger_->error("Failed to remove backup " + path + ": " + detail::errno_text(errno));
      continue;
    }
    ++cleaned;
    logger_->info("Cleaned up old backup: " + candidates[i].name);
  }
  if (cleaned > 0) {
    logger_->info("Cleaned up " + detail::to_decimal(static_cast<std::int64_t>(cleaned)) +
                  " old backup files");
  }
  return cleaned;
}

LogRotator setup_log_rotation(const std::string& log_file, std::int64_t max_lines) {
  LogRotator rotator(max_lines);
  rotator.check_and_rotate(log_file);
  const fs::path directory = fs::path(log_file).parent_path();
  rotator.cleanup_old_backups(directory.empty() ? std::string(".") : directory.string());
  return rotator;
}

}  // namespace sysinfo_collector
