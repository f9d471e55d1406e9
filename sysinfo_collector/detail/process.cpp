// The command runner.
//
// Written here rather than taken from a library: it must start a program
// without a shell in its own process group, drain both output pipes together,
// wait for the program's exit and the pipes' end under one deadline, wake up
// at once on the console interrupt, and kill the whole group on time-out.
// No packaged process library does all of that in this form.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "sysinfo_collector/core.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/interrupt.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace sysinfo_collector {

Command::Command(const char* text) : Command(std::string_view(text)) {}
Command::Command(const std::string& text) : Command(std::string_view(text)) {}
Command::Command(std::string_view text) : argv_(detail::split_whitespace(text)) {}
Command::Command(std::vector<std::string> argv) : argv_(std::move(argv)) {}
Command::Command(std::initializer_list<std::string> argv) : argv_(argv) {}

namespace {

using Clock = std::chrono::steady_clock;

// At most this much of each output is kept. Real answers are a few
// kilobytes; a program that floods its output without end would otherwise
// take gigabytes of memory within its time-out, on a server that may already
// be short of it.
constexpr std::size_t kMaxOutput = std::size_t{64} * 1024 * 1024;

// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A started program: killed (with its whole process group) and reaped unless
// it was reaped normally, so that no path out of the runner leaves a process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { set_running_group(pid); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!finished_) kill_and_reap();
    set_running_group(0);
  }

  // The program exited and its pipes reached their end: whatever it left
  // running in its group (a child that closed its output) is killed while
  // the unreaped program still holds the group's id, then it is reaped.
  void finish() {
    kill_and_reap();
    finished_ = true;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int status() const { return status_; }

  // True once the program has exited. It is not reaped here: as a zombie it
  // keeps its process-group id ours, so the group can still be killed.
  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      exited_ = true;
    }
    return exited_;
  }

  // Kills every process of the program's group (the program itself and
  // whatever it started that stayed in the group) and reaps the program.
  // Until the program is reaped it holds the group id, so the id cannot
  // have been reused.
  void kill_and_reap() {
    if (reaped_) return;  // once reaped, the group id may belong to someone else
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  bool reaped_ = false;
  bool finished_ = false;
  int status_ = 0;
};

std::string join(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += arg;
  }
  return line;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Thrown inside the runner for a failure that becomes code -2 or -3.
struct RunError {
  int code;
  std::string text;
};

// Starts argv[0] (searched on PATH when it has no slash) in its own process
// group with standard output and standard error on the given pipes.
pid_t spawn(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
            int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  // Its own process group, so that a time-out can kill what it started too;
  // default signal handling and an empty mask, whatever the caller had.
  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == ENOENT || rc == ENOTDIR) {
    throw RunError{-2, "Command not found: " + argv.front()};
  }
  if (rc != 0) throw RunError{-3, "Command execution error: " + detail::errno_text(rc)};
  return pid;
}

// A descriptor that polls readable once the process has exited, or -1 when
// the kernel has no pidfd_open; the runner then checks the child on a tick.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Reads what is there, at most 1 MiB a call so that a program that writes
// without pause cannot keep the runner from its deadline; false at end of
// file or on a read error.
bool drain(int fd, std::string& sink) {
  // Left uninitialised: read() fills what is used, and zeroing 64 KiB on
  // every wake-up cost more than the rest of the runner together.
  std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (int reads = 0; reads < 16;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(got));
      ++reads;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or an error that ends the stream
  }
  return true;
}

struct RawOutcome {
  bool timed_out = false;
  int status = 0;
  std::string out;
  std::string err;
};

RawOutcome run(const std::vector<std::string>& argv, int timeout,
               const std::optional<std::string>& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw RunError{-3, "Command execution error: " + detail::errno_text(errno)};
  }
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw RunError{-3, "Command execution error: " + detail::errno_text(errno)};
  }
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  throw_if_interrupted();
  Child child(spawn(argv, cwd, out_write.get(), err_write.get()));
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  Fd exit_fd(open_pidfd(child.pid()));

  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  RawOutcome outcome;
  bool out_open = true;
  bool err_open = true;
  for (;;) {
    throw_if_interrupted();  // Child's destructor kills and reaps the program
    // The program's state is decided once per turn: asking again while the
    // poll set is built could find it exited only then, and leave the loop
    // waiting on a set that nothing wakes until the deadline.
    const bool exited = child.exited();
    if (!out_open && !err_open && exited) {
      child.finish();
      break;
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      outcome.timed_out = true;
      return outcome;
    }
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto watch = [&](int fd) {
      fds[count++] = pollfd{fd, POLLIN, 0};
    };
    if (out_open) watch(out_read.get());
    if (err_open) watch(err_read.get());
    // Every wait has something in the set that ends it: an open pipe, the
    // pidfd while the program runs, or (without a pidfd) a short tick.
    if (!exited) {
      if (exit_fd.get() >= 0) {
        watch(exit_fd.get());
      } else {
        wait_ms = std::min<decltype(wait_ms)>(wait_ms, 10);  // no pidfd: check on a tick
      }
    }
    if (interrupt_fd() >= 0) watch(interrupt_fd());

    const int ready = ::poll(fds.data(), count, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      throw RunError{-3, "Command execution error: " + detail::errno_text(errno)};
    }
    if (out_open) out_open = drain(out_read.get(), outcome.out);
    if (err_open) err_open = drain(err_read.get(), outcome.err);
    if (outcome.out.size() > kMaxOutput || outcome.err.size() > kMaxOutput) {
      // Child's destructor kills and reaps the program.
      throw RunError{-3, "Command execution error: output exceeds " +
                             detail::to_decimal(static_cast<std::int64_t>(kMaxOutput)) +
                             " bytes"};
    }
  }
  outcome.status = child.status();
  return outcome;
}

}  // namespace

CommandResult shell_exec(const Command& cmd, int timeout, const std::optional<std::string>& cwd) {
  const log::Logger& logger = log::get_logger("shell_exec");
  const std::vector<std::string>& argv = cmd.argv();
  logger.debug("Executing command: " + join(argv));
  try {
    if (argv.empty()) throw RunError{-3, "Command execution error: empty command"};
    RawOutcome raw = run(argv, timeout, cwd);
    if (raw.timed_out) {
      throw RunError{-1, "Command timeout after " + detail::to_decimal(timeout) + " seconds"};
    }
    if (!detail::is_valid_utf8(raw.out) || !detail::is_valid_utf8(raw.err)) {
      throw RunError{-3, "Command execution error: output is not valid UTF-8"};
    }
    int code = 0;
    if (WIFEXITED(raw.status)) {
      code = WEXITSTATUS(raw.status);
    } else if (WIFSIGNALED(raw.status)) {
      code = -WTERMSIG(raw.status);
    } else {
      throw RunError{-3, "Command execution error: unexpected wait status"};
    }
    const std::string out = std::string(detail::trim(detail::normalize_newlines(raw.out)));
    if (code == 0) {
      logger.debug("Command succeeded: " + detail::to_decimal(static_cast<std::int64_t>(
                                               count_code_points(out))) +
                   " chars output");
      return {0, out};
    }
    std::string text = std::string(detail::trim(detail::normalize_newlines(raw.err)));
    if (text.empty()) text = out;
    logger.warning("Command failed with code " + detail::to_decimal(code) + ": " + text);
    return {code, text};
  } catch (const RunError& e) {
    logger.error(e.text);
    return {e.code, e.text};
  } catch (const std::exception& e) {
    const std::string text = std::string("Command execution error: ") + e.what();
    logger.error(text);
    return {-3, text};
  }
}

}  // namespace sysinfo_collector
