#include "sysinfo_collector/detail/rotation_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "sysinfo_collector/detail/unicode.hpp"

namespace sysinfo_collector::detail {

namespace {

// The gzip header's name field is Latin-1: the UTF-8 name converted, or
// none when some character of it has no Latin-1 form.
std::optional<std::string> latin1_name(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    if (!decode_utf8(utf8, pos, cp) || cp > 0xFF || cp == 0) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

// The most that compressing `held` bytes and ending the member can write
// after a sync flush: deflate never does worse than stored blocks (5 bytes
// per block of at least 16 KiB), and the end is an empty final block and the
// 8-byte trailer. Generous on purpose.
std::uint64_t finish_bound(std::uint64_t held) { return held + held / 64 + 1024; }

}  // namespace

std::runtime_error file_error(const std::string& name, int errnum) {
  return std::runtime_error(file_error_text(name, errno_text(errnum)));
}

std::size_t File::read(unsigned char* data, std::size_t size) {
  const ssize_t got = read_some(fd_.get(), data, size);
  if (got < 0) throw file_error(name_, errno);
  return static_cast<std::size_t>(got);
}

void File::write_all(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd_.get(), data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw file_error(name_, errno);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw file_error(name_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::sync() {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) throw file_error(name_, errno);
}

void File::reserve(std::uint64_t from, std::uint64_t end) {
  // posix_fallocate, not fallocate with FALLOC_FL_KEEP_SIZE: only a size
  // change is checked against the file-size limit, and the C library writes
  // the blocks itself where the file system cannot allocate them.
  int error = 0;
  do {
    error = ::posix_fallocate(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(end - from));
  } while (error == EINTR);
  if (error != 0) throw file_error(name_, error);
}

void File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw file_error(name_, errno);
}

void File::close_checked() {
  if (const int error = fd_.close(); error != 0) throw file_error(name_, error);
}

File create_backup(PartialBackup& partial, const std::string& path, const struct stat& log_status) {
  UniqueFd fd(::openat(partial.dir_fd_, partial.name_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd) {
    if (errno == EEXIST) throw std::runtime_error(file_error_text(path, "backup already exists"));
    throw file_error(path, errno);
  }
  partial.created_ = true;
  struct stat created {};
  if (::fstat(fd.get(), &created) != 0) throw file_error(path, errno);
  mode_t mode = log_status.st_mode & 0777;
  // The log's group, unless the new file has it already (made by a member
  // of it, or in a directory that passes its group on): under a service's
  // filter of privileged calls even a change to the same group is refused,
  // or kills the process. Where this process may not give the group (EPERM;
  // EINVAL for a group that its user namespace does not map), the backup's
  // group (this process's) gets nothing: it may not be the log's readers.
  if (created.st_gid != log_status.st_gid &&
      ::fchown(fd.get(), static_cast<uid_t>(-1), log_status.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) throw file_error(path, errno);
    mode &= ~static_cast<mode_t>(S_IRWXG);
  }
  if (::fchmod(fd.get(), mode) != 0) throw file_error(path, errno);
  return File(std::move(fd), path);
}

PartialBackup::~PartialBackup() {
  if (created_ && !kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

GzipWriter::GzipWriter(File& out, std::string_view header_name, std::int64_t mtime)
    : out_(out), header_name_(latin1_name(header_name)), buffer_(BackupCopy::kBlockSize) {
  if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error(file_error_text(out_.name(), "cannot start compression"));
  }
  header_.os = 3;  // Unix; a zeroed header would say FAT
  const std::int64_t seconds = mtime;
  // 0 means "no time stamp": the field cannot hold times outside 1970..2106.
  header_.time = seconds > 0 && seconds <= std::numeric_limits<std::uint32_t>::max()
                     ? static_cast<uLong>(seconds)
                     : 0;
  if (header_name_) {
    header_.name = reinterpret_cast<Bytef*>(header_name_->data());  // kept alive by this object
  }
  if (deflateSetHeader(&stream_, &header_) != Z_OK) {
    deflateEnd(&stream_);
    throw std::runtime_error(file_error_text(out_.name(), "cannot start compression"));
  }
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

void GzipWriter::run(const unsigned char* data, std::size_t size, int flush) {
  stream_.next_in = const_cast<Bytef*>(data);  // zlib's interface; the input is not written
  stream_.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    const int status = deflate(&stream_, flush);
    if (status == Z_STREAM_ERROR) {
      throw std::runtime_error(file_error_text(out_.name(), "compression failed"));
    }
    const std::size_t out = buffer_.size() - stream_.avail_out;
    out_.write_all(buffer_.data(), out);
    written_ += out;
    if (flush == Z_FINISH ? status == Z_STREAM_END
                          : stream_.avail_in == 0 && stream_.avail_out != 0) {
      return;
    }
  }
}

BackupCopy::BackupCopy(File& log, File& backup, GzipWriter& gzip)
    : log_(log),
      backup_(backup),
      gzip_(gzip),
      buffer_(kBlockSize),
      held_(new unsigned char[kHeldLimit]) {}  // pages are touched only when used

std::uint64_t BackupCopy::copy(std::uint64_t limit) {
  std::uint64_t copied = 0;
  while (copied < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit - copied));
    const std::size_t got = log_.read(buffer_.data(), want);
    if (got == 0) break;
    gzip_.write(buffer_.data(), got);
    last_byte_ = buffer_[got - 1];
    copied += got;
  }
  return copied;
}

void BackupCopy::flush_copy() {
  gzip_.flush();
  reserve_for(0);
}

std::uint64_t BackupCopy::catch_up(std::uint64_t limit) {
  std::uint64_t copied = 0;
  while (copied < limit) {
    if (held_size_ == kHeldLimit) compress_held();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kHeldLimit - held_size_, limit - copied));
    // Room for these bytes first: after the last read nothing but the
    // truncation may come.
    reserve_for(held_size_ + want);
    const std::size_t got = log_.read(held_.get() + held_size_, want);
    if (got == 0) break;
    held_size_ += got;
    last_byte_ = held_[held_size_ - 1];
    copied += got;
  }
  return copied;
}

std::string_view BackupCopy::held() const {
  return {reinterpret_cast<const char*>(held_.get()), held_size_};
}

void BackupCopy::compress_held() {
  gzip_.write(held_.get(), held_size_);
  // On a byte boundary again, so that finish_bound holds for what follows.
  gzip_.flush();
  held_size_ = 0;
}

void BackupCopy::finish() {
  try {
    gzip_.write(held_.get(), held_size_);
    gzip_.finish();
  } catch (const std::exception&) {
    // What was reserved goes, so that the member ends where its data ends
    // (zcat reads it up to there) rather than in zeros.
    (void)!::ftruncate(backup_.fd(), static_cast<off_t>(gzip_.written()));
    throw;
  }
  held_size_ = 0;                     // all in the backup now
  backup_.truncate(gzip_.written());  // what was reserved beyond the end
  backup_.sync();
  backup_.close_checked();
}

void BackupCopy::reserve_for(std::uint64_t held) {
  const std::uint64_t end = gzip_.written() + finish_bound(held);
  if (end <= reserved_end_) return;
  backup_.reserve(std::max(reserved_end_, gzip_.written()), end);
  reserved_end_ = end;
}

}  // namespace sysinfo_collector::detail
