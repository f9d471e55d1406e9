#pragma once
// Line-count rotation of a log file into gzip backups, and pruning of old
// backups: the class LogRotator and setup_log_rotation. Nothing here
// throws: every operation reports through its result and the logger
// log_rotator. The copy itself is in detail/rotation_copy, the backup's
// name in detail/backup_name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sysinfo_collector/log.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

// The line limit of a log when none is given (and of the configuration's
// max_log_lines): a log of 2000 lines is left alone, one of 2001 rotated.
inline constexpr std::int64_t kDefaultMaxLogLines = 2000;

class LogRotator;

namespace detail {

struct Instant;  // detail/text.hpp

// What a rotation takes from outside the file system. The default reads the
// system clock and has no hook; tests pin the clock and append to the log
// between the passes of the copy.
struct RotationEnvironment {
  // The clock: read once for the backup's name and gzip time field, and
  // once more for the header written into the emptied log.
  std::function<Instant()> now;
  // Called with 1, 2, 3 before each catch-up pass, once the copy has reached
  // the end of the log; not called again after a pass that found nothing new.
  std::function<void(int pass)> before_catch_up;
  // Called once the log's own lock is taken, before the last catch-up pass.
  std::function<void()> under_log_lock;
};

struct RotationTarget;

// How many backups pruning keeps when no count is given, setup_log_rotation's too.
inline constexpr std::size_t kKeptBackups = 5;

// setup_log_rotation with `environment` for the rotator it builds.
LogRotator setup_log_rotation(const std::string& log_file, std::int64_t max_lines,
                              RotationEnvironment environment);

}  // namespace detail

class SYSINFO_COLLECTOR_EXPORT LogRotator {
 public:
  explicit LogRotator(std::int64_t max_lines = kDefaultMaxLogLines);
  SYSINFO_COLLECTOR_NO_EXPORT LogRotator(std::int64_t max_lines,
                                         detail::RotationEnvironment environment);

  // Lines of the file read as UTF-8: LF, CR LF and a lone CR each end a line,
  // and a last line without an ending counts. 0 when nothing exists at the
  // path (links followed); 0, with an error record, when it cannot be read,
  // is not a regular file (a FIFO or a device is refused unopened), is on a
  // pseudo file system (/proc, /sys, tracefs and the like: refused unread)
  // or is not valid UTF-8. Opened without blocking; reads in blocks; never
  // holds the file in memory.
  [[nodiscard]] std::int64_t count_log_lines(const std::string& log_file) const;

  // When the log has more than max_lines lines: copies it into
  // "{stem}_{YYYYmmdd_HHMMSS}{ext}.gz" beside it (one gzip member, level 9),
  // then empties it and appends a four-line header that names the backup,
  // and prints "Log rotated: {backup_name} ({line_count} lines)". True when
  // it rotated; false, with the log and its directory as they were, when it
  // did not, and then an error record says why (none when nothing is at the
  // path or the log is within its limit).
  //
  // Refused, because another user could make a root rotator destroy or
  // publish a file that is not the log: a log that is a symbolic link, has
  // more than one hard link (or none: removed meanwhile) or is on a pseudo
  // file system; a directory that its group or others may write
  // and that is not sticky; a backup name that is taken (a second rotation
  // within the same second, or a file planted there). The log is opened
  // without following links, through a descriptor of its directory, and
  // what is checked is what is then read and emptied. A log whose file name
  // is not valid UTF-8 is refused as well (the header that names the backup
  // would make the log unreadable as text).
  //
  // The backup gets the log's permission bits and, where this process may
  // give it, the log's group (else its group gets no access: also a group
  // that this process's user namespace does not map), before its first
  // byte; the group is changed only when the new file's differs. Rotations
  // in one directory take turns, in other processes or in other threads of
  // this one (each with its own LogRotator): each holds an advisory lock
  // (flock) on the log's directory, through the descriptor the log is opened
  // by, from the count to the end; one that cannot get it within a second
  // gives up. No lock file is made. The log's own flock,
  // which writers that lock their appends take, is held only for the last
  // catch-up pass and the truncation (given up, and the rotation refused,
  // when another process holds it for more than a second), so such a
  // writer waits milliseconds and loses nothing. A log that shrinks during
  // the copy (emptied by someone else) is left alone.
  //
  // Lines appended while the copy runs are caught up in at most three passes
  // and a last one under the log's lock before the truncation; only lines
  // appended without that lock between the last pass and the truncation,
  // which follow each other with nothing in between, are lost, as with any
  // copy-and-truncate rotation. Lines appended after the truncation
  // stay in the log, before the header. The space the backup still needs
  // after the truncation is reserved before it, so a full disk, a quota or
  // a file-size limit fails the rotation while the log is whole; if finishing
  // the backup fails all the same (an I/O error), the lines that had not
  // reached it are appended to the log again and the result is false.
  bool rotate_log(const std::string& log_file);
  bool check_and_rotate(const std::string& log_file);

  // Keeps the `keep_count` newest backups among the files of `log_dir` (the
  // current directory when empty) whose names end in ".log.gz" and contain
  // "_", and removes the others. In a directory that a user other than this
  // process's (effective) one may write (it owns it, its group or others
  // have write permission, or an extended ACL) the candidates are only the
  // regular files that this user owns: other users' files are neither
  // counted nor removed. Where only this user may write, every such
  // regular file (links followed) is a candidate. Newest by the YYYYmmdd_HHMMSS stamp right
  // before ".log.gz"; a name without one is ranked by the text between its
  // first and second "_"; equal keys keep the directory listing's order.
  // Returns the number of files removed.
  std::size_t cleanup_old_backups(const std::string& log_dir,
                                  std::size_t keep_count = detail::kKeptBackups) const;

  [[nodiscard]] std::int64_t max_lines() const { return max_lines_; }
  [[nodiscard]] const log::Logger& logger() const { return *logger_; }

 private:
  friend LogRotator detail::setup_log_rotation(const std::string&, std::int64_t,
                                               detail::RotationEnvironment);

  // What _rotate_log did: the backup's name when it rotated; `failed` when
  // it refused or failed ("Failed to rotate log"), not when the log was
  // absent, within its limit or could not be counted.
  struct Rotation {
    std::optional<std::string> backup;
    bool failed = false;
  };
  // rotate_log, with what it did.
  SYSINFO_COLLECTOR_NO_EXPORT Rotation _rotate_log(const std::string& log_file);
  SYSINFO_COLLECTOR_NO_EXPORT std::string _rotate(detail::RotationTarget& target,
                                                  std::int64_t line_count);
  // cleanup_old_backups that never removes the backup named `just_written`
  // (empty: none), whatever its stamp.
  SYSINFO_COLLECTOR_NO_EXPORT std::size_t _cleanup(const std::string& log_dir,
                                                   std::size_t keep_count,
                                                   const std::string& just_written) const;

  std::int64_t max_lines_;
  const log::Logger* logger_;
  detail::RotationEnvironment environment_;
};

// Rotates `log_file` if it has more than `max_lines` lines, then prunes the
// backups in its directory to the newest five. The backup that this call
// has just written is always among the five, even when the clock went back
// (the end of summer time, a clock stepped back) and its stamp ranks below
// older ones. After a rotation that failed (an error record "Failed to
// rotate log") nothing is pruned, so that what it left cannot push a real
// backup out.
// Returns the rotator it used.
SYSINFO_COLLECTOR_EXPORT LogRotator
setup_log_rotation(const std::string& log_file, std::int64_t max_lines = kDefaultMaxLogLines);

}  // namespace sysinfo_collector
