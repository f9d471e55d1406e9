// The reference point of bench/whole_run.py (not part of ozrin): a bare
// program that does only the unavoidable work of a run. It runs the programs
// listed in the file named by its argument (one command a line, words split
// at blanks) one after another with both outputs drained through pipes,
// encodes a five-line payload of the usual size with the same encoder,
// version fitting and automatic mask choice, and prints the symbol.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <qrcodegen.hpp>

extern char** environ;

namespace {

std::string run(std::vector<std::string> argv) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  char buffer[65536];
  bool out_open = rc == 0;
  bool err_open = rc == 0;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 5000);
    if (out_open && fds[0].revents != 0) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0)
        out_open = false;
      else
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (err_open && fds[1].revents != 0 && ::read(err[0], buffer, sizeof buffer) <= 0) {
      err_open = false;
    }
  }
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(err[0]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t collected = 0;
  if (argc > 1) {
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) {
      std::istringstream words(line);
      std::vector<std::string> command;
      for (std::string word; words >> word;) command.push_back(word);
      if (!command.empty()) collected += run(command).size();
    }
  }
  const std::string payload =
      "Time:20250314\nOS:Example Linux 9.2\nSpec:ExampleVendor (8 C) | 15.37 GB\n"
      "Kernel:6.6.30-5.x86_64\nKvm:1";
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false);
  std::string drawing;
  for (int y = -1; y <= qr.getSize(); y += 2) {
    for (int x = -1; x <= qr.getSize(); ++x) {
      const bool top = !qr.getModule(x, y);
      const bool bottom = y + 1 <= qr.getSize() && !qr.getModule(x, y + 1);
      drawing += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    drawing += '\n';
  }
  std::cout << collected << " bytes collected\n" << drawing;
  return 0;
}
