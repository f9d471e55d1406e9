// Line-count log rotation into gzip backups, and pruning of old backups.
//
// Both the count and the copy stream the log in blocks of 64 KiB, so a log of
// any size costs the same small amount of memory; only what writers append
// while a rotation runs is held, at most 8 MiB of it (detail/rotation_copy).

#include "sysinfo_collector/log_rotation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sysinfo_collector/detail/backup_name.hpp"
#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/line_count.hpp"
#include "sysinfo_collector/detail/rotation_copy.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector {

namespace fs = std::filesystem;

namespace detail {

// The log and its directory as a rotation holds them.
struct RotationTarget {
  std::string path;   // as the caller gave it
  fs::path dir_path;  // the directory part, "." when there is none
  std::string name;   // the log's file name in it
  UniqueFd dir;       // holds the lock that rotators share
  std::optional<File> reader;
  struct stat status {};  // the reader's
};

}  // namespace detail

namespace {

using detail::File;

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
// How long a rotation waits for another rotation in the same directory to
// end, and for the writers that lock their appends to let go of the log.
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr auto kLockRetry = std::chrono::milliseconds(10);
constexpr auto kLogLockRetry = std::chrono::microseconds(500);

// A log that cannot be read: reported as a failed count, as by count_log_lines.
struct CountFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::runtime_error refusal(const std::string& path, std::string_view cause) {
  return std::runtime_error(detail::file_error_text(path, cause));
}

// The lines of `file` from its current position to its end; throws
// CountFailure when it cannot be read or is not UTF-8.
std::int64_t count_lines(File& file) {
  std::vector<unsigned char> buffer(detail::BackupCopy::kBlockSize);
  detail::LineCount counter;
  const auto check = [&](const std::string& error) {
    if (!error.empty()) throw CountFailure(detail::file_error_text(file.name(), error));
  };
  try {
    for (;;) {
      const std::size_t got = file.read(buffer.data(), buffer.size());
      if (got == 0) break;
      check(counter.feed(buffer.data(), got));
    }
  } catch (const CountFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw CountFailure(e.what());
  }
  check(counter.finish());
  return counter.total();
}

// The log's directory and the log, opened for reading without following a
// link in the log's place; none when nothing is at the path. Throws
// CountFailure when the log cannot be read, std::runtime_error for a refusal.
std::optional<detail::RotationTarget> open_target(const std::string& log_file) {
  detail::RotationTarget target;
  const fs::path path(log_file);
  target.path = log_file;
  target.name = path.filename().string();
  target.dir_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (target.name.empty() || target.name == "." || target.name == "..") {
    throw CountFailure(detail::file_error_text(log_file, "is a directory"));
  }
  target.dir.reset(
      ::open(target.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!target.dir) {
    if (errno == ENOENT) return std::nullopt;
    throw detail::file_error(target.dir_path.string(), errno);
  }
  detail::OpenedFile log =
      detail::open_regular_file(target.dir.get(), target.name, O_RDONLY, detail::FinalLink::refuse);
  if (log.failure == detail::OpenFailure::absent) return std::nullopt;
  // Anyone who may write the directory may put a link or another file in
  // the log's place at any moment; a sticky bit leaves that to the owners.
  struct stat dir_status {};
  if (::fstat(target.dir.get(), &dir_status) != 0) {
    throw detail::file_error(target.dir_path.string(), errno);
  }
  if ((dir_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir_status.st_mode & S_ISVTX) == 0) {
    throw refusal(target.dir_path.string(),
                  "directory writable by its group or others, not sticky");
  }
  switch (log.failure) {
    case detail::OpenFailure::none:
      if (const auto pseudo = detail::pseudo_file_system(log.fd.get())) {
        throw refusal(log_file, detail::pseudo_file_system_text(*pseudo));
      }
      break;
    case detail::OpenFailure::symbolic_link:
    case detail::OpenFailure::changed: throw refusal(log_file, log.cause);
    default: throw CountFailure(detail::file_error_text(log_file, log.cause));
  }
  // No name at all any more: whatever is rotated would go nowhere.
  if (log.status.st_nlink == 0) throw refusal(log_file, "removed while it was opened");
  // A second name of someone else's file: emptying it would destroy theirs.
  if (log.status.st_nlink != 1) throw refusal(log_file, "has more than one hard link");
  target.status = log.status;
  target.reader.emplace(std::move(log.fd), log_file);
  return target;
}

// Takes the exclusive flock of `fd` (`name` for messages), waiting at most
// kLockWait; else throws a refusal with `busy`.
void take_lock(int fd, const std::string& name, std::chrono::microseconds retry,
               std::string_view busy) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw detail::file_error(name, errno);
    if (std::chrono::steady_clock::now() >= give_up) throw refusal(name, busy);
    std::this_thread::sleep_for(retry);
  }
}

// Rotations take turns through a lock on the log's directory, the very
// descriptor that the log is opened through: no lock file is made, so none
// can be planted beforehand by another user, nor is one left behind, and
// the log itself stays free for the writers that lock their appends. Waits
// a little for another rotation in the directory to end.
void lock_rotations(const detail::RotationTarget& target) {
  take_lock(target.dir.get(), target.dir_path.string(), kLockRetry,
            "another rotation in this directory is running");
}

// The log's own lock, which writers that lock their appends take: held only
// for the last catch-up pass and the truncation, so that none of their lines
// is lost and none of them waits for the copy.
class LogLock {
 public:
  explicit LogLock(const File& log) : log_(log) {
    take_lock(log.fd(), log.name(), kLogLockRetry, "locked by another process");
  }
  ~LogLock() { release(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  void release() {
    if (held_) ::flock(log_.fd(), LOCK_UN);
    held_ = false;
  }

 private:
  const File& log_;
  bool held_ = true;
};

// The log once more, for emptying and appending: the same file as the reader.
File open_writer(const detail::RotationTarget& target) {
  detail::OpenedFile log = detail::open_regular_file(target.dir.get(), target.name,
                                                     O_RDWR | O_APPEND, detail::FinalLink::refuse);
  if (!log.fd) throw refusal(target.path, log.cause);
  if (log.status.st_dev != target.status.st_dev || log.status.st_ino != target.status.st_ino) {
    throw refusal(target.path, "replaced during the rotation");
  }
  return File(std::move(log.fd), target.path);
}

void sync_directory(const detail::RotationTarget& target) {
  if (::fsync(target.dir.get()) != 0 && errno != EINVAL) {
    throw detail::file_error(target.dir_path.string(), errno);
  }
}

// The catch-up passes: each pass is bounded by the size seen when it starts,
// so a writer that never stops cannot keep the copy running. Returns the
// bytes copied in all. Its last step is a read or a size check.
std::uint64_t catch_up(detail::BackupCopy& copy, File& log, std::uint64_t copied,
                       const std::function<void(int)>& before_pass) {
  auto line_end_wait = kLineEndFirstWait;
  for (int round = 1; round <= kCatchUpPasses + kLineEndRounds; ++round) {
    const bool mid_line = copy.ends_mid_line();
    if (round > kCatchUpPasses && !mid_line) break;
    if (before_pass) before_pass(round);
    // The size check right before the truncation: another pass while the
    // log grew and passes remain.
    const std::uint64_t size = log.size();
    // Emptied by someone else: what was appended since would be lost.
    if (size < copied) throw refusal(log.name(), "shrank during the copy; left as it is");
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
  return copied;
}

// The header's time: a second reading of the clock; the first one, which
// named the backup, when this one cannot be read or is past the years a
// stamp may show (the log is emptied by now: the rotation cannot fail).
std::string header_time(detail::Instant rotated_at, const std::function<detail::Instant()>& now) {
  try {
    return detail::iso_timestamp(now());
  } catch (const std::exception&) {
    return detail::iso_timestamp(rotated_at);
  }
}

// Whether a user other than this process's may write in the directory `fd`:
// its owner is another user, its group or others have write permission, or
// an extended ACL could grant it to someone.
bool others_may_write(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // unknown: the careful answer
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  // Only an extended ACL is stored; its absence leaves the mode bits in charge.
  const ssize_t acl = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  return acl > 0 || (acl < 0 && errno != ENODATA && errno != ENOTSUP);
}

// Finishes the backup once the log is emptied. If that fails, the bytes
// the backup lacks are appended to the log again, so that none is lost.
void finish_backup(detail::BackupCopy& copy, File& log, const std::string& backup_path) {
  std::string error;
  try {
    copy.finish();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  const std::string_view held = copy.held();
  const std::string amount =
      detail::to_decimal(static_cast<std::int64_t>(held.size())) + " bytes it lacks";
  try {
    log.write_all(reinterpret_cast<const unsigned char*>(held.data()), held.size());
    error +=
        "; backup " + backup_path + " unfinished, the " + amount + " appended to the log again";
  } catch (const std::exception& e) {
    error += "; backup " + backup_path + " unfinished, and the " + amount +
             " could not be appended to the log again: " + e.what();
  }
  throw std::runtime_error(error);
}

}  // namespace

LogRotator::LogRotator(std::int64_t max_lines) : LogRotator(max_lines, {}) {}

LogRotator::LogRotator(std::int64_t max_lines, detail::RotationEnvironment environment)
    : max_lines_(max_lines),
      logger_(&log::get_logger("log_rotator")),
      environment_(std::move(environment)) {
  if (!environment_.now) environment_.now = detail::realtime_now;
}

std::int64_t LogRotator::count_log_lines(const std::string& log_file) const {
  detail::OpenedFile log =
      detail::open_regular_file(AT_FDCWD, log_file, O_RDONLY, detail::FinalLink::follow);
  if (log.failure == detail::OpenFailure::absent) return 0;
  try {
    if (!log.fd) throw CountFailure(detail::file_error_text(log_file, log.cause));
    // The kernel's files are no logs: a read may block or take what it reads
    // away from the system (/proc/kmsg).
    if (const auto pseudo = detail::pseudo_file_system(log.fd.get())) {
      throw CountFailure(
          detail::file_error_text(log_file, detail::pseudo_file_system_text(*pseudo)));
    }
    File file(std::move(log.fd), log_file);
    return count_lines(file);
  } catch (const std::exception& e) {
    logger_->error("Failed to count lines in " + log_file + ": " + e.what());
    return 0;
  }
}

bool LogRotator::rotate_log(const std::string& log_file) {
  return _rotate_log(log_file).backup.has_value();
}

bool LogRotator::check_and_rotate(const std::string& log_file) { return rotate_log(log_file); }

LogRotator::Rotation LogRotator::_rotate_log(const std::string& log_file) {
  try {
    std::optional<detail::RotationTarget> target = open_target(log_file);
    if (!target) return {};
    // Counted under the lock: a rotation that ran meanwhile has emptied it.
    lock_rotations(*target);
    const std::int64_t line_count = count_lines(*target->reader);
    if (line_count <= max_lines_) return {};
    return {_rotate(*target, line_count), false};
  } catch (const CountFailure& e) {
    logger_->error("Failed to count lines in " + log_file + ": " + e.what());
    return {};
  } catch (const std::exception& e) {
    logger_->error("Failed to rotate log " + log_file + ": " + e.what());
  }
  return {std::nullopt, true};
}

std::string LogRotator::_rotate(detail::RotationTarget& target, std::int64_t line_count) {
  // The order: name the backup; open the log again for emptying it (the
  // very file that was counted); create the backup exclusively, with the
  // log's permissions; copy; make that copy and the backup's name durable
  // and reserve the space the backup still needs; catch up with what
  // writers appended meanwhile; take the log's lock and catch up once more;
  // empty the log and let its lock go; finish the backup and make it
  // durable; append the header.
  //
  // Every line that a writer appends between the last read of the log and
  // its truncation is lost, so nothing but the size check and the truncation
  // itself stands there: no sync, no compression, no allocation or freeing,
  // no logging. The one exception is a log that ends inside a line and stops
  // growing: the short waits for the rest of that line come before it is
  // cut in two.
  //
  // The header names the backup, and a log that is not UTF-8 is never
  // counted again: such a name would leave the log unrotatable for ever.
  if (!detail::is_valid_utf8(target.name)) {
    throw refusal(target.path, "file name not valid UTF-8");
  }
  const auto rotated_at = environment_.now();
  const detail::BackupName backup_name(target.name, rotated_at);
  // Beside the log as the caller named it: "app.log" gives a bare name.
  const std::string backup_path =
      (fs::path(target.path).parent_path() / backup_name.text()).string();
  File& log = *target.reader;
  // Appending: whatever writers add once the log is emptied stays before
  // the header instead of under it.
  File writer = open_writer(target);
  // In the guard's care from its creation: until the log is emptied, any
  // failure removes it.
  detail::PartialBackup partial(target.dir.get(), backup_name.text());
  File backup = detail::create_backup(partial, backup_path, target.status);
  detail::GzipWriter gzip(backup, backup_name.uncompressed(), rotated_at.seconds);
  detail::BackupCopy copy(log, backup, gzip);

  if (::lseek(log.fd(), 0, SEEK_SET) != 0) throw detail::file_error(log.name(), errno);
  std::uint64_t copied = copy.copy(log.size());
  // What is copied so far goes to disk now, while the log is still whole.
  copy.flush_copy();
  backup.sync();
  sync_directory(target);
  copied = catch_up(copy, log, copied, environment_.before_catch_up);
  // The writers that lock their appends wait from here to the truncation:
  // whatever they appended before is caught up in this last pass.
  LogLock log_lock(log);
  if (environment_.under_log_lock) environment_.under_log_lock();
  copied = catch_up(copy, log, copied, nullptr);

  // Truncated in place: writers that hold the log open keep writing to it.
  // A failure leaves the log whole, and the backup goes.
  writer.truncate(0);
  log_lock.release();
  // From here on the backup holds the only copy of the old lines.
  partial.keep();
  finish_backup(copy, writer, backup_path);
  const std::string count = detail::to_decimal(line_count);
  const std::string header = "# Log rotated at " + header_time(rotated_at, environment_.now) +
                             "\n# Previous log backed up to: " + backup_name.text() +
                             "\n# Previous log had " + count + " lines\n\n";
  writer.write_all(reinterpret_cast<const unsigned char*>(header.data()), header.size());
  writer.close_checked();

  logger_->info("Log rotated: " + target.path + " -> " + backup_path + " (" + count + " lines)");
  std::cout << "Log rotated: " << backup_name.text() << " (" << count << " lines)\n" << std::flush;
  return backup_name.text();
}

std::size_t LogRotator::cleanup_old_backups(const std::string& log_dir,
                                            std::size_t keep_count) const {
  return _cleanup(log_dir, keep_count, {});
}

std::size_t LogRotator::_cleanup(const std::string& log_dir, std::size_t keep_count,
                                 const std::string& just_written) const {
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
  const detail::UniqueFd dir(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!dir) {
    error = std::error_code(errno, std::generic_category());
    return fail_listing();
  }
  // Where another user may write, their files are theirs: only this user's
  // own regular files are candidates (links not followed), as the kernel
  // rules for everyone but root anyway.
  const bool only_own = others_may_write(dir.get());
  const uid_t me = ::geteuid();
  // Listing order; a candidate is a regular file (links followed; where
  // only this user's own count, not followed) with a backup's name.
  fs::directory_iterator it(directory, error);
  if (error) return fail_listing();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail_listing();
    const std::string name = it->path().filename().string();
    if (!detail::BackupName::is_backup(name)) continue;
    if (only_own) {
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || st.st_uid != me) {
        continue;
      }
    } else {
      std::error_code status_error;
      if (!it->is_regular_file(status_error)) continue;
    }
    candidates.push_back({name, detail::BackupName::sort_key(name)});
  }
  if (error) return fail_listing();

  // Newest first; equal keys keep the listing's order. The backup just
  // written comes first whatever its stamp: the log's header names it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  const auto protected_end =
      std::stable_partition(candidates.begin(), candidates.end(),
                            [&](const Candidate& c) { return c.name == just_written; });
  const auto kept = std::max<std::size_t>(
      keep_count, static_cast<std::size_t>(protected_end - candidates.begin()));
  std::size_t cleaned = 0;
  for (std::size_t i = kept; i < candidates.size(); ++i) {
    const std::string path = (directory / candidates[i].name).string();
    if (::unlinkat(dir.get(), candidates[i].name.c_str(), 0) != 0) {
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

LogRotator detail::setup_log_rotation(const std::string& log_file, std::int64_t max_lines,
                                      RotationEnvironment environment) {
  LogRotator rotator(max_lines, std::move(environment));
  // What check_and_rotate does, with the name of the backup it wrote.
  const LogRotator::Rotation rotation = rotator._rotate_log(log_file);
  // Nothing is pruned after a failed rotation: whatever it left (a backup
  // it could not finish, a file it could not remove) must not push a real
  // backup out, and a rotation that fails every time must not cost one.
  if (rotation.failed) return rotator;
  const fs::path directory = fs::path(log_file).parent_path();
  rotator._cleanup(directory.empty() ? std::string(".") : directory.string(), detail::kKeptBackups,
                   rotation.backup.value_or(""));
  return rotator;
}

LogRotator setup_log_rotation(const std::string& log_file, std::int64_t max_lines) {
  return detail::setup_log_rotation(log_file, max_lines, {});
}

}  // namespace sysinfo_collector
