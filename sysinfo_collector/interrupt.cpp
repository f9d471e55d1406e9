#include "sysinfo_collector/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sysinfo_collector/detail/running_program.hpp"

namespace sysinfo_collector {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
int g_pipe[2] = {-1, -1};

// The handlers' alternate stack: large enough for the kernel's signal frame
// on every supported processor (with vector registers) and the handler's
// few hundred bytes. Untouched memory until a handler runs.
alignas(16) char g_alternate_stack[64 * 1024];

extern "C" void on_interrupt(int /*signal*/) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

volatile std::sig_atomic_t g_terminating = 0;

// Ends the running program, then the process by the same signal, so that its
// exit status names that signal: with the default action back and the signal
// unblocked, raising it ends the process right there. The kernel drops a
// default action for the init of a PID namespace (a container's entry
// point), so that one ends with 128 + the signal, as a shell reports a death
// by signal. A second terminating signal while the first still ends the
// program (SA_NODEFER, nothing blocked) ends the process at once.
extern "C" void on_terminate(int signal) {
  if (g_terminating == 0) {
    g_terminating = 1;
    detail::end_running_program();
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::_exit(128 + signal);
}

// A fork child gets a self-pipe of its own under the same descriptor
// numbers (a worker may have kept interrupt_fd()): with the parent's pipe, a
// worker's interrupt would leave its byte for the parent's runner, and a
// worker's clear_interrupt could take the parent's. It is readable when the
// child starts with an interrupt recorded, as the parent's was. Without a
// descriptor to spare, the child has no pipe (the recorded flag still
// counts). Async-signal-safe calls only: the parent may have had threads.
using PipeForkMask = detail::ForkSignalMask<struct InterruptPipe>;

void make_own_pipe() {
  g_terminating = 0;
  if (g_pipe[0] < 0) return;
  int fresh[2];
  if (::pipe2(fresh, O_CLOEXEC | O_NONBLOCK) == 0) {
    const bool moved =
        ::dup3(fresh[0], g_pipe[0], O_CLOEXEC) >= 0 && ::dup3(fresh[1], g_pipe[1], O_CLOEXEC) >= 0;
    ::close(fresh[0]);
    ::close(fresh[1]);
    if (moved) {
      if (g_interrupted != 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
      }
      return;
    }
  }
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

// The signals stay blocked until the pipe is the child's own.
void own_pipe_in_child() {
  make_own_pipe();
  PipeForkMask::unblock();
}

// Ours, unless the thread has one already (a sanitizer's, say): set in one
// call, whose answer says what was there, and that one put back.
void use_alternate_stack() {
  stack_t ours{};
  ours.ss_sp = g_alternate_stack;
  ours.ss_size = sizeof g_alternate_stack;
  ours.ss_flags = 0;
  stack_t previous{};
  if (::sigaltstack(&ours, &previous) == 0 && (previous.ss_flags & SS_DISABLE) == 0) {
    ::sigaltstack(&previous, nullptr);
  }
}

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void install_interrupt_handler() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
  }
  [[maybe_unused]] static const bool fork_handler =
      ::pthread_atfork(PipeForkMask::block, PipeForkMask::unblock, own_pipe_in_child) == 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll() and waits return EINTR
  struct sigaction terminate {};
  terminate.sa_handler = on_terminate;
  sigemptyset(&terminate.sa_mask);
  terminate.sa_flags = SA_NODEFER | SA_ONSTACK;
  use_alternate_stack();

  // One call a signal: set ours and put back, from the answer, what must stay
  // (querying first would take two calls for every one of the 53 signals).
  // The signals are blocked meanwhile, so one that arrives in between waits
  // and then meets the disposition that stays: a pending signal whose
  // disposition goes back to "ignore" is discarded.
  sigset_t installing;
  detail::terminating_signals(installing);
  sigaddset(&installing, SIGINT);
  sigset_t saved_mask;
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &installing, &saved_mask) == 0;
  // Ignored when inherited (a background job of a script): left so.
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
    ::sigaction(SIGINT, &previous, nullptr);
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGINT || sigismember(&installing, signal) != 1 ||
        ::sigaction(signal, &terminate, &previous) != 0) {
      continue;
    }
    // Ignored (nohup) or handled by someone else (a sanitizer): left alone.
    if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO) != 0) {
      ::sigaction(signal, &previous, nullptr);
    }
  }
  if (blocked) ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

bool interrupt_requested() { return g_interrupted != 0; }

void throw_if_interrupted() {
  if (g_interrupted != 0) throw Interrupted{};
}

int interrupt_fd() { return g_pipe[0]; }

void clear_interrupt() {
  g_interrupted = 0;
  char buffer[64];
  if (g_pipe[0] >= 0) {
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace sysinfo_collector
