// The program the benchmark runs on a pty:
//   bench_child write BYTES       echo off, the ready marker, waits for a line,
//                                 writes BYTES bytes of pattern lines, exits
//   bench_child write-idle BYTES  the same, then waits to be killed
//   bench_child echo              raw mode, the ready marker, echoes every byte
//   bench_child idle              waits to be killed
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pattern.hpp"

namespace {

// No signal handler runs in this program, so no read or write of it is ever
// interrupted: only short writes are carried on.
bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool set_terminal(bool raw) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  if (raw)
    ::cfmakeraw(&mode);
  else
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

void wait_for_line() {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
  }
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

int write_pattern(unsigned long long total) {
  if (!set_terminal(false)) return 2;
  const std::string_view ready = mox::bench::kReadyMarker;
  if (!write_all(ready.data(), ready.size())) return 3;
  wait_for_line();
  std::string block;
  while (block.size() + mox::bench::pattern_line().size() <= 64 * 1024)
    block += mox::bench::pattern_line();
  while (total > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<unsigned long long>(total, block.size()));
    if (!write_all(block.data(), n)) return 3;
    total -= n;
  }
  return 0;
}

int echo() {
  if (!set_terminal(true)) return 2;
  const std::string_view ready = mox::bench::kReadyMarker;
  if (!write_all(ready.data(), ready.size())) return 3;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    if (!write_all(buffer.data(), static_cast<std::size_t>(n))) return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") return echo();
  if (mode == "idle") idle();
  if ((mode == "write" || mode == "write-idle") && argc > 2) {
    const int code = write_pattern(std::strtoull(argv[2], nullptr, 10));
    if (code != 0 || mode == "write") return code;
    idle();
  }
  std::fprintf(stderr, "usage: bench_child write|write-idle BYTES | echo | idle\n");
  return 64;
}
