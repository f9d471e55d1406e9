#include "sysinfo_collector/detail/proc_namespace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sysinfo_collector::detail {
namespace {

// The numbers on the NSpid line of a status file, 0 when it has none.
int nspid_numbers(int fd) noexcept {
  static constexpr char kKey[] = "NSpid:";
  constexpr int kKeyLength = sizeof kKey - 1;
  char buffer[256];
  int matched = 0;        // characters of the key matched at this line's start
  bool candidate = true;  // this line may still be the NSpid line
  bool in_line = false;   // past the key: counting numbers
  bool in_number = false;
  int numbers = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (in_line) {
        if (c == '\n') return numbers;
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_number) ++numbers;
        in_number = digit;
      } else if (c == '\n') {
        matched = 0;
        candidate = true;
      } else if (candidate) {
        if (c == kKey[matched]) {
          in_line = ++matched == kKeyLength;
        } else {
          candidate = false;
        }
      }
    }
  }
  return in_line ? numbers : 0;
}

bool read_verdict() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  const int numbers = nspid_numbers(fd);
  ::close(fd);
  return numbers <= 1;
}

// The pid that decided, times four, plus 1 (own) or 2 (another); 0: not yet.
std::atomic<long> g_verdict{0};
static_assert(std::atomic<long>::is_always_lock_free);

}  // namespace

bool procfs_is_own_pid_namespace() noexcept {
  const long pid = ::getpid();
  const long known = g_verdict.load(std::memory_order_relaxed);
  if (known != 0 && known / 4 == pid) return known % 4 == 1;
  const bool own = read_verdict();
  g_verdict.store(pid * 4 + (own ? 1 : 2), std::memory_order_relaxed);
  return own;
}

}  // namespace sysinfo_collector::detail
