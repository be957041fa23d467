/*
 * Measures the child on a pty with no broker between, as throughput, one-byte round trips and
 * spawn times. PlainPty owns one child and its output descriptor, and the throughput and
 * round-trip runs read through it. The spawn runs start and kill a fresh child per cycle, one
 * through the terminal layer and one through bare openpty and posix_spawnp. Failures to start a
 * child end the program, so the times returned are from children that started.
 */
#include "plain_pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "pattern.hpp"

namespace mox::bench {
namespace {

std::shared_ptr<term::pty::PtySession> spawn_child(std::vector<std::string> args) {
  auto pty = term::pty::spawn_in_pty(child_path(), args, term::pty::size(24, 80), std::nullopt, {});
  if (!pty) platform::fatal("bench: plain spawn: " + pty.error().to_string());
  return *pty;
}

}  // namespace

PlainPty::PlainPty(std::vector<std::string> args) : pty_(spawn_child(std::move(args))) {
  auto output = pty_->take_reader();
  if (!output) platform::fatal("bench: plain reader: " + output.error().to_string());
  output_ = std::move(*output);
  // The reads below rely on blocking: with O_NONBLOCK set, an empty pty would give an error, which
  // read_some turns into 0, the same as the end of the output.
  const int flags = ::fcntl(output_.get(), F_GETFL);
  ::fcntl(output_.get(), F_SETFL, flags & ~O_NONBLOCK);
}

PlainPty::~PlainPty() {
  pty_->kill();
  // Killed just above; the wait only reaps it.
  (void)pty_->wait();
}

std::size_t PlainPty::read_some(std::vector<std::uint8_t>& buffer) {
  // A failed read and the end of the output both come back as 0, so callers have one end condition
  // to test.
  return platform::fd_io::read_some(output_.get(), std::as_writable_bytes(std::span(buffer)))
      .value_or(0);
}

std::size_t PlainPty::read_chunk(std::vector<std::uint8_t>& buffer) {
  namespace fd_io = platform::fd_io;
  std::size_t filled = read_some(buffer);
  while (filled > 0 && filled < buffer.size()) {
    // A zero timeout only asks whether more is waiting. The first read may block, but later ones
    // add bytes without delaying those already held.
    auto ready = fd_io::wait_readable(output_.get(), std::chrono::milliseconds(0));
    if (!ready || !*ready) break;
    auto n =
        fd_io::read_some(output_.get(), std::as_writable_bytes(std::span(buffer).subspan(filled)));
    // An end or error here still returns what was filled; the next call meets the end itself.
    if (!n || *n == 0) break;
    filled += *n;
  }
  return filled;
}

void PlainPty::write(std::string_view bytes) {
  if (!pty_->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    platform::fatal("bench: plain write failed");
}

void PlainPty::read_until(std::string_view text) {
  std::vector<std::uint8_t> buffer(4096);
  // Everything read so far is kept, so a text split across two reads is still found. Bytes that
  // follow the text in the same read are dropped with it.
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    const std::size_t n = read_some(buffer);
    if (n == 0) platform::fatal("bench: plain output ended early");
    seen.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

PlainThroughput plain_throughput(std::uint64_t written) {
  PlainPty pty({"write", std::to_string(written)});
  PatternCheck check;
  std::vector<std::uint8_t> buffer(64 * 1024);
  // The child is ready once the whole marker is in, so its start-up stays out of the timing.
  while (check.bytes() < kReadyOnPty.size()) {
    const std::size_t n = pty.read_some(buffer);
    if (n == 0) platform::fatal("bench: plain output ended before the ready marker");
    check.feed(std::span(buffer.data(), n));
  }
  pty.write("\n");
  const auto start = Clock::now();
  const std::uint64_t expected = expected_pty_bytes(written);
  while (check.bytes() < expected) {
    const std::size_t n = pty.read_some(buffer);
    // An early end is not fatal here: the byte count falls short of `expected`, and the result is
    // marked as not intact.
    if (n == 0) break;
    check.feed(std::span(buffer.data(), n));
  }
  const auto stop = Clock::now();
  // The marker came before the clock started, so its 3 bytes are left out. The first loop
  // guarantees at least that many, so the subtraction cannot wrap.
  return PlainThroughput{ms_between(start, stop) / 1000.0, check.bytes() - kReadyOnPty.size(),
                         check.intact() && check.bytes() == expected};
}

std::vector<double> plain_round_trips(int count) {
  PlainPty pty({"echo"});
  pty.read_until("R");
  std::vector<std::uint8_t> buffer(4096);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    pty.write("x");
    if (pty.read_some(buffer) == 0) platform::fatal("bench: plain echo ended");
    times.push_back(ms_between(start, Clock::now()));
  }
  return times;
}

std::vector<double> plain_spawns(int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto pty = spawn_child({"idle"});
    // Taken before the kill and the wait, so tearing the child down is not counted.
    times.push_back(ms_between(start, Clock::now()));
    pty->kill();
    // Killed just above; the wait only reaps it.
    (void)pty->wait();
  }
  return times;
}

std::vector<double> posix_spawns(int count) {
  std::vector<double> times;
  std::string program = child_path();
  std::string mode = "idle";
  // posix_spawnp takes pointers to mutable characters and a null at the end; `program` and `mode`
  // own the text and outlive every cycle.
  char* argv[] = {program.data(), mode.data(), nullptr};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      platform::fatal("bench: openpty failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added, so the slave is copied to the three standard
    // descriptors before its original is closed.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_adddup2(&actions, slave, fd);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, slave);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    ::close(slave);
    // The parent's close of the slave is inside the measured time; freeing the spawn attributes
    // and reaping the child are not.
    times.push_back(ms_between(start, Clock::now()));
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) platform::fatal("bench: posix_spawnp failed");
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
  }
  return times;
}

}  // namespace mox::bench
