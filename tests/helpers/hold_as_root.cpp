// A program that the user who started it can no longer signal: installed
// set-user-ID root by a fault drill (for the length of that drill only), it
// makes root its real, effective and saved user and group, as a privileged
// helper that switches users does, and then sleeps for 600 s. It takes no
// arguments and runs nothing else.

#include <time.h>
#include <unistd.h>

#include <cerrno>

int main() {
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 125;
  timespec rest{600, 0};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  return 0;
}
