#pragma once
// The files of a log rotation and the copy of the log into its gzip backup:
// a file descriptor with the reads and writes a rotation makes, the backup's
// creation with the log's permissions, the gzip writer, the copy with its
// catch-up passes, and the guard that removes an unfinished backup. Every
// failure throws std::runtime_error with detail::file_error_text.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "sysinfo_collector/detail/files.hpp"

namespace sysinfo_collector::detail {

// The error thrown for `errnum` on the file `name`.
[[nodiscard]] std::runtime_error file_error(const std::string& name, int errnum);

// A file descriptor with the reads and writes of a rotation; `name` is the
// path that errors name.
class File {
 public:
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Up to `size` bytes from the current position; 0 at the end of the file.
  // A read cut short by a signal is treated as read_some treats it.
  std::size_t read(unsigned char* data, std::size_t size);
  void write_all(const unsigned char* data, std::size_t size);
  [[nodiscard]] std::uint64_t size() const;
  // Waits until what was written is on the disk (a file that cannot be
  // synced, such as a special file, has nothing to wait for).
  void sync();
  // Allocates [from, end) and makes the file at least `end` bytes long, so
  // that writes below `end` cannot fail for want of space, quota or the
  // file-size limit (zeros where nothing is written yet).
  void reserve(std::uint64_t from, std::uint64_t end);
  void truncate(std::uint64_t size);
  // Closes and reports a failure that only the close reveals (a delayed
  // write error on some file systems).
  void close_checked();

 private:
  UniqueFd fd_;
  std::string name_;
};

class PartialBackup;

// Creates the backup that `partial` names, for writing: never over an
// existing file or through a link (O_EXCL, O_NOFOLLOW), with no permission
// at all until it carries the log's group (when this process may give it;
// otherwise the group gets no access) and the log's permission bits, all
// before the first byte is written. The group is changed only when the new
// file's differs from the log's. From its creation the file is in
// `partial`'s care: a failure of any later step removes it. `path` is for
// messages.
[[nodiscard]] File create_backup(PartialBackup& partial, const std::string& path,
                                 const struct stat& log_status);

// Removes a backup that this rotation created, unless told to keep it: a
// partial backup would pass for a real one, and pruning would count it.
// Nothing is removed until create_backup has made the file, so a name that
// was taken (a planted file, another rotation's backup) is never touched.
class PartialBackup {
 public:
  PartialBackup(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~PartialBackup();
  PartialBackup(const PartialBackup&) = delete;
  PartialBackup& operator=(const PartialBackup&) = delete;
  void keep() { kept_ = true; }

 private:
  friend File create_backup(PartialBackup& partial, const std::string& path,
                            const struct stat& log_status);

  int dir_fd_;
  std::string name_;
  bool created_ = false;
  bool kept_ = false;
};

// One gzip member at level 9 written straight to a file. The header's name
// field holds `header_name` in Latin-1, or nothing when some character of it
// has no Latin-1 form; its time field `mtime`, whole seconds since 1970 (0
// outside 1970..2106).
class GzipWriter {
 public:
  GzipWriter(File& out, std::string_view header_name, std::int64_t mtime);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const unsigned char* data, std::size_t size) { run(data, size, Z_NO_FLUSH); }
  // Hands everything compressed so far to the file, on a byte boundary; the
  // member goes on after it.
  void flush() { run(nullptr, 0, Z_SYNC_FLUSH); }
  void finish() { run(nullptr, 0, Z_FINISH); }
  // Bytes handed to the file so far.
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  void run(const unsigned char* data, std::size_t size, int flush);

  File& out_;
  std::optional<std::string> header_name_;
  std::vector<unsigned char> buffer_;
  z_stream stream_{};
  gz_header header_{};
  std::uint64_t written_ = 0;
};

// Copies the log into the backup. What the log holds when the copy starts
// is compressed as it is read, a block at a time. What writers append after
// that is caught up raw into memory and compressed only once the log has
// been emptied: reading is many times faster than deflate at level 9, so
// the catch-up passes shrink quickly even under a writer that outpaces the
// compressor, and no compression (nor any write to the backup) follows the
// last read of the log before its truncation. At most kHeldLimit bytes are
// held; beyond that they are compressed during the pass.
//
// Whatever finishing the backup after the truncation writes is reserved in
// the backup before the bytes are read (File::reserve), so that once the log
// is emptied only an I/O error can keep the backup from being finished.
class BackupCopy {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{64} * 1024;
  static constexpr std::size_t kHeldLimit = std::size_t{8} * 1024 * 1024;

  BackupCopy(File& log, File& backup, GzipWriter& gzip);

  // Reads at most `limit` bytes from the log's current position and
  // compresses them; returns how many it read (fewer when the log ends sooner).
  std::uint64_t copy(std::uint64_t limit);
  // Ends the first copy: everything so far in the file, space for the
  // backup's end reserved.
  void flush_copy();
  // Like `copy`, but holds what it reads uncompressed.
  std::uint64_t catch_up(std::uint64_t limit);
  // Whether what was read so far ends inside a line.
  [[nodiscard]] bool ends_mid_line() const { return last_byte_ != '\n'; }
  // The bytes read but not yet in the backup.
  [[nodiscard]] std::string_view held() const;
  // Compresses the held bytes, ends the gzip member, drops what was
  // reserved beyond it, syncs and closes the backup.
  void finish();

 private:
  void compress_held();
  // Makes sure that the backup has room for `held` more bytes and its end.
  void reserve_for(std::uint64_t held);

  File& log_;
  File& backup_;
  GzipWriter& gzip_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<unsigned char[]> held_;
  std::size_t held_size_ = 0;
  std::uint64_t reserved_end_ = 0;
  unsigned char last_byte_ = '\n';  // an empty copy ends no line
};

}  // namespace sysinfo_collector::detail
