#include "sysinfo_collector/interrupt.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace sysinfo_collector {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_running_group = 0;
int g_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int /*signal*/) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

extern "C" void on_terminate(int signal) {
  const pid_t group = g_running_group;
  if (group > 0) ::kill(-group, SIGKILL);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void set_running_group(int pgid) { g_running_group = pgid; }

void install_interrupt_handler() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll() and waits return EINTR
  ::sigaction(SIGINT, &action, nullptr);

  struct sigaction terminate {};
  terminate.sa_handler = on_terminate;
  sigemptyset(&terminate.sa_mask);
  terminate.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTERM, &terminate, nullptr);
  ::sigaction(SIGHUP, &terminate, nullptr);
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
