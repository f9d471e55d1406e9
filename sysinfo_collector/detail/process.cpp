// The command runner.
//
// Written here rather than taken from a library: it must start a program
// without a shell in its own process group, drain both output pipes together,
// wait for the program's exit and the pipes' end under one deadline, wake up
// at once on the console interrupt, and kill the whole group on time-out.
// No packaged process library does all of that in this form. What the
// terminating-signal handlers may touch too (the published program, the
// walk over this process's children, the sweep) is in running_program.cpp.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "sysinfo_collector/detail/files.hpp"
#include "sysinfo_collector/detail/proc_namespace.hpp"
#include "sysinfo_collector/detail/runner_scope.hpp"
#include "sysinfo_collector/detail/running_program.hpp"
#include "sysinfo_collector/detail/text.hpp"
#include "sysinfo_collector/detail/unicode.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "sysinfo_collector/log.hpp"
#include "sysinfo_collector/runner.hpp"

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

// One read() takes at most this much; the buffer lives on the heap, since a
// caller may run on a small stack.
constexpr std::size_t kReadChunk = 65536;

// Thrown inside the runner for a failure that becomes code -2 or -3.
struct RunError {
  int code;
  std::string text;
};

RunError execution_error(int errnum) {
  return RunError{-3, "Command execution error: " + detail::errno_text(errnum)};
}

using detail::UniqueFd;

// A place in the table of running programs, held for one run: claimed
// before the start (waiting while every place is taken), given back once
// the program is reaped and swept.
class ProgramPlace {
 public:
  ProgramPlace() : slot_(detail::claim_program_slot()) {}
  ProgramPlace(const ProgramPlace&) = delete;
  ProgramPlace& operator=(const ProgramPlace&) = delete;
  ~ProgramPlace() { detail::running_program_ended(slot_); }

  [[nodiscard]] std::size_t slot() const { return slot_; }

 private:
  std::size_t slot_;
};

// A start under way, from before the program is started until it is in the
// table (or failed to start): a terminating handler waits for it.
class StartUnderWay {
 public:
  StartUnderWay() noexcept { detail::begin_start(); }
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
  ~StartUnderWay() { detail::end_start(); }
};

// A started program: killed (with its whole process group) and reaped unless
// it was reaped normally, so that no path out of the runner leaves a process.
// When the caller is a child subreaper, whatever the program left running
// outside its group is ended too, once the program has been reaped.
class Child {
 public:
  // `own`: the caller's own children before the start, or null when the
  // caller is no subreaper (then nothing outside the group is swept).
  // `slot`: the program's place in the table, which the caller holds.
  Child(pid_t pid, const std::vector<pid_t>* own, std::size_t slot)
      : pid_(pid), own_(own), slot_(slot) {
    // An empty list of own children still sweeps (its data() may be null).
    detail::running_program_started(slot_, pid_, own_ != nullptr,
                                    own_ != nullptr ? own_->data() : nullptr,
                                    own_ != nullptr ? own_->size() : 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The wait status once reaped; none when the program was reaped elsewhere.
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // True once the program has exited. It is not reaped here: as a zombie it
  // keeps its process-group id ours, so the group can still be killed.
  bool exited() {
    if (state_ != State::running) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) state_ = State::exited;
    } else if (errno == ECHILD) {
      // Reaped already: by the kernel, when the caller ignores SIGCHLD, or by
      // another waiter. It has ended, and its status is lost.
      state_ = State::lost;
    }
    return state_ != State::running;
  }

  // Kills every process of the program's group (the program itself and
  // whatever it started that stayed in the group) and reaps the program;
  // then, for a subreaper, ends what the program left outside its group.
  // Until the program is reaped it holds the group id, so the id cannot
  // have been reused; once reaped here, the group is never signalled again.
  // (Reaped elsewhere, the id stays in use while a member of its group
  // lives, and the group is killed once more for those.)
  //
  // A program that refuses the kill (it switched its user ids, as a
  // set-user-ID helper does, and this process is not privileged) is left
  // running and not waited for: that wait could last for ever.
  void kill_and_reap() {
    if (state_ == State::reaped || state_ == State::left) return;
    ::kill(-pid_, SIGKILL);
    const bool refused = state_ == State::running && ::kill(pid_, SIGKILL) != 0 && errno == EPERM;
    // Killed (or beyond reach): a terminating signal from here on only sweeps.
    detail::running_program_killed(slot_);
    if (refused) {
      state_ = State::left;
      return;
    }
    // A subreaper's reap and sweep take turns with the other calls' starts
    // and sweeps: see sweep_mutex.
    std::unique_lock<std::mutex> turn;
    if (own_ != nullptr) turn = std::unique_lock(detail::sweep_mutex());
    if (state_ != State::lost) {
      int status = 0;
      pid_t reaped = -1;
      while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (reaped == pid_) status_ = status;
    }
    detail::running_program_reaped(slot_);
    state_ = State::reaped;
    if (own_ != nullptr) detail::sweep_children(own_->data(), own_->size());
  }

 private:
  // lost: ended and reaped elsewhere; left: could not be killed.
  enum class State { running, exited, lost, reaped, left };

  pid_t pid_;
  const std::vector<pid_t>* own_;
  std::size_t slot_;
  State state_ = State::running;
  std::optional<int> status_;
};

std::string join(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += arg;
  }
  return line;
}

// Closes every descriptor from `first` up, in a forked child (nothing here
// allocates or locks): close_range, else each one /proc/self/fd lists, as
// posix_spawn's closefrom action does. 0, or the error number.
int close_descriptors_from(int first) noexcept {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return 0;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(8) char buffer[1024];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(dir);
      return error;
    }
    if (got == 0) break;
    bool closed = false;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      int fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        if (number) fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= first && fd != dir) {
        ::close(fd);
        closed = true;
      }
      at += length;
    }
    // Closing changes the listing: read it again from the start.
    if (closed) ::lseek(dir, 0, SEEK_SET);
  }
  ::close(dir);
  return 0;
}

// The file actions and attributes of a start, each call checked: a failure
// here is the runner's own and becomes code -3 with its reason.
//
// Where the spawn cannot make its child at all, the same start is made by
// fork and exec. A container engine's default profile before late 2021
// refuses clone3 with EPERM, and glibc's posix_spawn tries clone only after
// ENOSYS, so there it fails for every program while fork works: without this
// every fact from a program would be lost (and a hypervisor missed reads as
// a physical machine).
class SpawnSetup {
 public:
  SpawnSetup(const std::optional<std::string>& cwd, int out_fd, int err_fd)
      : cwd_(cwd), out_fd_(out_fd), err_fd_(err_fd) {
    check(posix_spawn_file_actions_init(&actions_));
    actions_ready_ = true;
    check(posix_spawnattr_init(&attributes_));
    attributes_ready_ = true;

    check(posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO));
    check(posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO));
    // The program needs nothing beyond 0, 1 and 2; the caller's own
    // descriptors without close-on-exec (an std::ofstream's, say) stay out.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    if (cwd) check(posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str()));

    // Its own process group, so that a time-out can kill what it started too;
    // default handling of the signals the caller may ignore, and an empty
    // mask, whatever the caller had (the runner blocks signals while it starts).
    sigemptyset(&defaults_);
    sigaddset(&defaults_, SIGINT);
    sigaddset(&defaults_, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    check(posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(posix_spawnattr_setpgroup(&attributes_, 0));
    check(posix_spawnattr_setsigdefault(&attributes_, &defaults_));
    check(posix_spawnattr_setsigmask(&attributes_, &empty));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
  }

  // Whether this setup starts programs with these pipes and working directory.
  [[nodiscard]] bool fits(const std::optional<std::string>& cwd, int out_fd, int err_fd) const {
    return out_fd_ == out_fd && err_fd_ == err_fd && cwd_ == cwd;
  }

  // Starts `path` (no search); 0 and the pid, or the error number.
  int start(const char* path, char* const* args, pid_t& pid) const {
    const int rc = ::posix_spawn(&pid, path, &actions_, &attributes_, args, environ);
    // EPERM may be the program's own exec error too: fork and exec then
    // meets it again and reports it the same.
    if (rc != EPERM && rc != ENOSYS) return rc;
    return fork_and_exec(path, args, pid);
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw execution_error(rc);
  }

  // The spawn's start by hand: 0 and the pid, or the error number that
  // posix_spawn would have returned. The child comes from _Fork, so that no
  // fork handler of the caller's runs in it, and calls only
  // async-signal-safe functions (the caller may have threads). A failure of
  // its set-up or of the exec comes back through a close-on-exec pipe as an
  // error number; the end of the pipe without one means the exec succeeded.
  int fork_and_exec(const char* path, char* const* args, pid_t& pid) const {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    const UniqueFd report_read(ends[0]);
    UniqueFd report(ends[1]);
    // Above the standard three, so that the program's 1 and 2 cannot take
    // its place (a caller may have closed its own).
    if (report.get() <= STDERR_FILENO) {
      report = UniqueFd(::fcntl(report.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!report) return errno;
    }

    // No handler of the caller's may run in the child before its own are
    // reset there: every signal is blocked across the fork.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::_Fork();
    if (child == 0) run_child(path, args, report.get());
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return fork_error;

    report.reset();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) {
      pid = child;  // the exec closed the pipe: the program runs
      return 0;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }

  // The child's side, in the spawn's order: signal dispositions, process
  // group, descriptors, working directory, mask, exec. Never returns.
  [[noreturn]] void run_child(const char* path, char* const* args, int report) const {
    // Default handling for what the attributes reset, and for every signal
    // the caller catches (exec would reset those, but a handler must not run
    // here in between); what the caller ignores stays ignored, as with the spawn.
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0) continue;
      const bool caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
      if (caught || sigismember(&defaults_, signal) == 1) {
        struct sigaction reset {};
        reset.sa_handler = SIG_DFL;
        sigemptyset(&reset.sa_mask);
        ::sigaction(signal, &reset, nullptr);
      }
    }
    int error = 0;
    if (::setpgid(0, 0) != 0 || !move_to(out_fd_, STDOUT_FILENO) ||
        !move_to(err_fd_, STDERR_FILENO)) {
      error = errno;
    }
    // Everything from 3 up but the report pipe, which its close-on-exec ends.
    if (error == 0 && report > STDERR_FILENO + 1 &&
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0) != 0) {
      for (int fd = STDERR_FILENO + 1; fd < report; ++fd) ::close(fd);
    }
    if (error == 0) error = close_descriptors_from(report + 1);
    if (error == 0 && cwd_ && ::chdir(cwd_->c_str()) != 0) error = errno;
    if (error == 0) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      ::execve(path, args, environ);
      error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }

  // dup2 of `fd` onto `target`; where they are the same descriptor, its
  // close-on-exec flag is cleared instead, as the spawn's dup2 action does.
  static bool move_to(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
  // What the fork-and-exec start needs, ready before the fork (a copy: a
  // setup may outlive the call that made it).
  std::optional<std::string> cwd_;
  int out_fd_;
  int err_fd_;
  sigset_t defaults_{};
};

// A name's PATH search and where it led.
struct FoundProgram {
  std::string name;
  std::string path_variable;  // PATH as it was searched
  std::optional<std::string> cwd;
  std::string found;
};

// What one collection remembers between its programs, while a RunnerScope
// lives in this thread: where each name was found; the last start's setup,
// used again while the pipes' numbers and the working directory are the
// same (building one costs five system calls of the C library's own
// checks); whether this process is a subreaper; and that procfs lists its
// children.
struct RunnerMemory {
  std::vector<FoundProgram> found;
  std::unique_ptr<SpawnSetup> setup;
  std::optional<bool> subreaper;
  bool children_listable = false;
};
thread_local RunnerMemory* t_memory = nullptr;

FoundProgram* remembered(const std::string& name, std::string_view path_variable,
                         const std::optional<std::string>& cwd) {
  if (t_memory == nullptr) return nullptr;
  for (FoundProgram& entry : t_memory->found) {
    if (entry.name == name && entry.path_variable == path_variable && entry.cwd == cwd) {
      return &entry;
    }
  }
  return nullptr;
}

// The setup for a start with these pipes and working directory: the
// remembered one when it fits, else a new one (remembered, in a scope).
const SpawnSetup& setup_for(const std::optional<std::string>& cwd, int out_fd, int err_fd,
                            std::unique_ptr<SpawnSetup>& unscoped) {
  RunnerMemory* memory = t_memory;
  if (memory != nullptr && memory->setup && memory->setup->fits(cwd, out_fd, err_fd)) {
    return *memory->setup;
  }
  auto fresh = std::make_unique<SpawnSetup>(cwd, out_fd, err_fd);
  if (memory == nullptr) {
    unscoped = std::move(fresh);
    return *unscoped;
  }
  memory->setup = std::move(fresh);
  return *memory->setup;
}

// "Does not exist": the program, a directory on its way, its interpreter, or
// the working directory.
bool is_absent(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// Starts argv[0] in its own process group with standard output and standard
// error on the given pipes. A name with a slash is started as it is; a name
// without one is tried in each directory of PATH in turn (an empty entry
// meaning the working directory), and the search goes on past every entry
// that fails to start, whatever the reason (no execute permission, a link
// loop, a file no loader accepts). Nothing started: code -2 when every
// failure was a missing file, else -3 with the first other reason.
pid_t spawn(const std::vector<std::string>& argv, const std::optional<std::string>& cwd, int out_fd,
            int err_fd) {
  std::unique_ptr<SpawnSetup> unscoped;
  const SpawnSetup& setup = setup_for(cwd, out_fd, err_fd, unscoped);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const std::string& name = argv.front();
  pid_t pid = -1;
  int failure = 0;  // the first failure other than a missing file
  if (name.find('/') != std::string::npos) {
    const int rc = setup.start(name.c_str(), args.data(), pid);
    if (rc == 0) return pid;
    if (!is_absent(rc)) failure = rc;
  } else if (!name.empty()) {
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    FoundProgram* known = remembered(name, dirs, cwd);
    if (known != nullptr && setup.start(known->found.c_str(), args.data(), pid) == 0) {
      return pid;
    }
    std::string candidate;
    std::string checked;  // where the candidate is seen from here
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t colon = dirs.find(':', at);
      if (colon == std::string_view::npos) colon = dirs.size();
      const std::string_view dir = dirs.substr(at, colon - at);
      at = colon + 1;
      candidate.assign(dir);
      if (!candidate.empty()) candidate.push_back('/');
      candidate += name;
      // A cheap look first, so that a miss costs no process: a relative
      // entry is taken from the program's working directory, like the start.
      const std::string* look = &candidate;
      if (cwd && candidate.front() != '/') {
        checked = *cwd + "/" + candidate;
        look = &checked;
      }
      struct stat info {};
      if (::stat(look->c_str(), &info) != 0) {
        if (!is_absent(errno) && failure == 0) failure = errno;
        continue;
      }
      const int rc = setup.start(candidate.c_str(), args.data(), pid);
      if (rc == 0) {
        if (known != nullptr) {
          known->found = candidate;
        } else if (t_memory != nullptr) {
          t_memory->found.push_back(FoundProgram{name, std::string(dirs), cwd, candidate});
        }
        return pid;
      }
      if (!is_absent(rc) && failure == 0) failure = rc;
    }
  }
  if (failure != 0) throw execution_error(failure);
  throw RunError{-2, "Command not found: " + name};
}

// The caller's own children when it is a child subreaper (a copy made
// before the start: whatever else turns up later is the program's).
std::optional<std::vector<pid_t>> own_children() {
  RunnerMemory* memory = t_memory;
  if (memory == nullptr || !memory->subreaper) {
    const bool subreaper = detail::is_child_subreaper();
    if (memory != nullptr) memory->subreaper = subreaper;
    if (!subreaper) return std::nullopt;
  } else if (!*memory->subreaper) {
    return std::nullopt;
  }
  std::vector<pid_t> own;
  auto keep = [&own](pid_t pid) { own.push_back(pid); };
  // No child at all, running or ended, needs no listing; whether the sweep
  // will be able to list what the program leaves is still checked.
  siginfo_t info{};
  const bool childless =
      ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  const log::Logger& logger = log::get_logger("shell_exec");
  bool listable = false;
  if (childless) {
    // Asked only for the warning below: the sweep's own listing checks the
    // same should the program leave anything, so when nobody would see the
    // warning, the five calls of the look are saved.
    if (!logger.is_enabled_for(log::Level::warning)) return own;
    // A procfs of another PID namespace lists nothing of this one's.
    listable = (memory != nullptr && memory->children_listable) ||
               (detail::procfs_is_own_pid_namespace() && ::access("/proc/self/task", R_OK) == 0);
  } else {
    listable = detail::for_each_child(keep);
  }
  if (!listable) {
    // No procfs of this PID namespace: what leaves the group cannot be
    // found, so it outlives the call.
    logger.warning(detail::procfs_is_own_pid_namespace()
                       ? "Cannot end what the program left outside its process group: "
                         "/proc/self/task is not readable"
                       : "Cannot end what the program left outside its process group: /proc is "
                         "of another PID namespace");
    return std::nullopt;
  }
  if (memory != nullptr) memory->children_listable = true;
  return own;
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

// Reads what poll reported on a pipe's read end. The runner's ends block,
// as the program's must (making only them non-blocking would take a call
// each at every start), so a read is made only where it cannot wait: data
// alone is read once, and once every writer has gone (POLLHUP) the pipe is
// read to its end, at most 16 chunks a call so that a program that wrote
// without pause cannot keep the runner from its deadline. False at end of
// file or on a read error.
bool drain(int fd, short revents, char* buffer, std::string& sink) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  const bool writers_gone = (revents & (POLLHUP | POLLERR)) != 0;
  for (int reads = 0; reads < 16;) {
    const ssize_t got = ::read(fd, buffer, kReadChunk);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      if (!writers_gone) return true;
      ++reads;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;  // end of file, or an error that ends the stream
  }
  return true;
}

struct RawOutcome {
  bool timed_out = false;
  std::optional<int> status;  // none: the program was reaped elsewhere
  std::string out;
  std::string err;
};

// The program's two output pipes.
struct OutputPipes {
  UniqueFd out_read;
  UniqueFd out_write;
  UniqueFd err_read;
  UniqueFd err_write;
};

OutputPipes open_output_pipes() {
  OutputPipes pipes;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw execution_error(errno);
  pipes.out_read = UniqueFd(ends[0]);
  pipes.out_write = UniqueFd(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) throw execution_error(errno);
  pipes.err_read = UniqueFd(ends[0]);
  pipes.err_write = UniqueFd(ends[1]);
  return pipes;
}

// Drains both pipes into `outcome` until the program has exited and both
// pipes have ended; then the program is reaped, with whatever it left
// running. False when the deadline came first (the program is killed and
// reaped). The console interrupt passes as Interrupted, the program left to
// Child's destructor.
bool drain_until_end(Child& child, const OutputPipes& pipes, int exit_fd,
                     Clock::time_point deadline, RawOutcome& outcome) {
  // Left uninitialised: read() fills what is used, and zeroing 64 KiB on
  // every run cost more than the rest of the runner together.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  bool out_open = true;
  bool err_open = true;
  // Just started, the program is taken as running for the first wait: its
  // pidfd, in the set, wakes the wait if it has ended already.
  bool first_turn = exit_fd >= 0;
  for (;;) {
    throw_if_interrupted();
    // The program's state is decided once per turn: asking again while the
    // poll set is built could find it exited only then, and leave the loop
    // waiting on a set that nothing wakes until the deadline.
    const bool exited = !first_turn && child.exited();
    first_turn = false;
    if (!out_open && !err_open && exited) {
      child.kill_and_reap();  // whatever it left running goes with it
      return true;
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      return false;
    }
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

    // Every wait has something in the set that ends it: an open pipe, the
    // pidfd while the program runs, or (without a pidfd) a short tick.
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto watch = [&](int fd) {
      fds[count] = pollfd{fd, POLLIN, 0};
      return count++;
    };
    const nfds_t out_at = out_open ? watch(pipes.out_read.get()) : 0;
    const nfds_t err_at = err_open ? watch(pipes.err_read.get()) : 0;
    if (!exited) {
      if (exit_fd >= 0) {
        watch(exit_fd);
      } else {
        wait_ms = std::min<decltype(wait_ms)>(wait_ms, 10);  // no pidfd: check on a tick
      }
    }
    if (interrupt_fd() >= 0) watch(interrupt_fd());

    const int ready = ::poll(fds.data(), count, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) throw execution_error(errno);
    if (ready > 0 && out_open) {
      out_open = drain(fds[out_at].fd, fds[out_at].revents, buffer.get(), outcome.out);
    }
    if (ready > 0 && err_open) {
      err_open = drain(fds[err_at].fd, fds[err_at].revents, buffer.get(), outcome.err);
    }
    if (outcome.out.size() > kMaxOutput || outcome.err.size() > kMaxOutput) {
      throw RunError{-3, "Command execution error: output exceeds " +
                             detail::to_decimal(static_cast<std::int64_t>(kMaxOutput)) + " bytes"};
    }
  }
}

RawOutcome run(const std::vector<std::string>& argv, int timeout,
               const std::optional<std::string>& cwd) {
  OutputPipes pipes = open_output_pipes();
  const std::optional<std::vector<pid_t>> own = own_children();

  throw_if_interrupted();
  const ProgramPlace place;
  std::optional<Child> started;
  {
    const detail::TerminatingSignalsBlocked blocked;
    // A subreaper's start takes turns with the other calls' sweeps.
    std::unique_lock<std::mutex> turn;
    if (own) turn = std::unique_lock(detail::sweep_mutex());
    const StartUnderWay under_way;
    started.emplace(spawn(argv, cwd, pipes.out_write.get(), pipes.err_write.get()),
                    own ? &*own : nullptr, place.slot());
  }
  Child& child = *started;  // its destructor kills and reaps the program on every way out
  pipes.out_write.reset();
  pipes.err_write.reset();
  const UniqueFd exit_fd(open_pidfd(child.pid()));

  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  RawOutcome outcome;
  if (!drain_until_end(child, pipes, exit_fd.get(), deadline, outcome)) {
    outcome = RawOutcome{};  // what was gathered is dropped
    outcome.timed_out = true;
  }
  if (!outcome.timed_out) outcome.status = child.status();
  return outcome;
}

}  // namespace

namespace detail {

RunnerScope::RunnerScope() : outermost_(t_memory == nullptr) {
  // Without the memory for it, every start works alone, as outside a scope.
  if (outermost_) t_memory = new (std::nothrow) RunnerMemory();
}

RunnerScope::~RunnerScope() {
  if (outermost_) {
    delete t_memory;
    t_memory = nullptr;
  }
}

}  // namespace detail

CommandResult shell_exec(const Command& cmd, int timeout, const std::optional<std::string>& cwd) {
  const log::Logger& logger = log::get_logger("shell_exec");
  const std::vector<std::string>& argv = cmd.argv();
  // The records are built only when they will be emitted: a normal run
  // silences debugging, and counting every output's code points costs more
  // than the rest of the output's handling.
  const bool debugging = logger.is_enabled_for(log::Level::debug);
  if (debugging) logger.debug("Executing command: " + join(argv));
  try {
    if (argv.empty()) throw RunError{-3, "Command execution error: empty command"};
    RawOutcome raw = run(argv, timeout, cwd);
    if (raw.timed_out) {
      throw RunError{-1, "Command timeout after " + detail::to_decimal(timeout) + " seconds"};
    }
    if (!detail::is_valid_utf8(raw.out) || !detail::is_valid_utf8(raw.err)) {
      throw RunError{-3, "Command execution error: output is not valid UTF-8"};
    }
    if (!raw.status) {
      throw RunError{-3,
                     "Command execution error: exit status lost (SIGCHLD ignored, or the program "
                     "was reaped elsewhere)"};
    }
    int code = 0;
    if (WIFEXITED(*raw.status)) {
      code = WEXITSTATUS(*raw.status);
    } else if (WIFSIGNALED(*raw.status)) {
      code = -WTERMSIG(*raw.status);
    } else {
      throw RunError{-3, "Command execution error: unexpected wait status"};
    }
    const std::string out = detail::trimmed_lines(raw.out);
    if (code == 0) {
      if (debugging) {
        logger.debug("Command succeeded: " +
                     detail::to_decimal(static_cast<std::int64_t>(detail::count_code_points(out))) +
                     " chars output");
      }
      return {0, out};
    }
    std::string text = detail::trimmed_lines(raw.err);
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
