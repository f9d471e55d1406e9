#pragma once
// Line-count rotation of a log file into gzip backups, and pruning of old
// backups. Nothing here throws: every operation reports through its result
// and the logger log_rotator.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sysinfo_collector/log.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

namespace detail {

// What a rotation takes from outside the file system. The default reads the
// system clock and has no hook; tests pin the clock and append to the log
// between the passes of the copy.
struct RotationEnvironment {
  // The local clock: read once for the backup's name and gzip time field,
  // and once more for the header written into the emptied log.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called with 1, 2, 3 before each catch-up pass, once the copy has reached
  // the end of the log; not called again after a pass that found nothing new.
  std::function<void(int pass)> before_catch_up;
};

}  // namespace detail

class SYSINFO_COLLECTOR_EXPORT LogRotator {
 public:
  explicit LogRotator(std::int64_t max_lines = 2000);
  SYSINFO_COLLECTOR_NO_EXPORT LogRotator(std::int64_t max_lines,
                                         detail::RotationEnvironment environment);

  // Lines of the file read as UTF-8: LF, CR LF and a lone CR each end a line,
  // and a last line without an ending counts. 0 when nothing exists at the
  // path; 0, with an error record, when it cannot be read, is not a regular
  // file (a FIFO or a device is refused unread, without blocking) or is not
  // valid UTF-8. Reads in blocks; never holds the file in memory.
  [[nodiscard]] std::int64_t count_log_lines(const std::string& log_file) const;

  // When the log has more than max_lines lines: copies it into
  // "{stem}_{YYYYmmdd_HHMMSS}{ext}.gz" beside it (one gzip member, level 9),
  // then empties it and appends a four-line header that names the backup,
  // and prints "Log rotated: {backup_name} ({line_count} lines)". True when
  // it rotated.
  //
  // An existing backup is never replaced: when the name is taken (a second
  // rotation within the same second), nothing happens and the result is
  // false. A log whose file name is not valid UTF-8 is refused the same way
  // (the header that names the backup would make the log unreadable as
  // text). Lines appended while the copy runs are caught up in at most three
  // passes before the truncation; only lines appended between the last pass
  // and the truncation, which follow each other with nothing in between, are
  // lost, as with any copy-and-truncate rotation. Lines appended after the
  // truncation stay in the log, before the header. If the backup cannot be
  // written, the log is left as it was and no partial backup remains; if
  // finishing it fails once the log was emptied, the backup is kept with
  // what reached it (everything but the last catch-up passes is on disk by
  // then).
  bool rotate_log(const std::string& log_file);
  bool check_and_rotate(const std::string& log_file);

  // Keeps the `keep_count` newest backups among the files of `log_dir` (the
  // current directory when empty) whose names end in ".log.gz" and contain
  // "_", and removes the others. Newest by the YYYYmmdd_HHMMSS stamp right
  // before ".log.gz"; a name without one is ranked by the text between its
  // first and second "_". Returns the number of files removed.
  std::size_t cleanup_old_backups(const std::string& log_dir, std::size_t keep_count = 5) const;

  [[nodiscard]] std::int64_t max_lines() const { return max_lines_; }
  [[nodiscard]] const log::Logger& logger() const { return *logger_; }

 private:
  SYSINFO_COLLECTOR_NO_EXPORT void _rotate(const std::string& log_file, std::int64_t line_count);

  std::int64_t max_lines_;
  const log::Logger* logger_;
  detail::RotationEnvironment environment_;
};

// Rotates `log_file` if it has more than `max_lines` lines, then prunes the
// backups in its directory to the newest five. Returns the rotator it used.
SYSINFO_COLLECTOR_EXPORT LogRotator setup_log_rotation(const std::string& log_file,
                                                       std::int64_t max_lines = 2000);

}  // namespace sysinfo_collector
