// A broker in a process of its own, for the tests and measures that look at it
// from outside (its threads, its memory, whether it survives):
//   broker_process PIPE HOME [THREADS] [--input-queue-bytes=BYTES]
// binds a broker on PIPE with its journal in HOME, holds the process to
// THREADS threads and a session's input queue to BYTES when given, writes
// "ready" and a line end to standard output, and serves until it is killed.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox/broker/broker.hpp"
#include "mox/platform/process_rules.hpp"

namespace {

namespace fs = std::filesystem;

// The threads that run now under the real uid of this process.
rlim_t threads_of_our_user() {
  rlim_t threads = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool ours = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) ours = std::stoul(line.substr(4)) == ::getuid();
      if (ours && line.starts_with("Threads:")) threads += std::stoul(line.substr(8));
    }
  }
  return threads;
}

// Root is never held by the limit on threads: its real uid becomes one that
// runs nothing else, so that every thread counted is one of ours, while the
// effective uid stays root's (the socket folder and the peer check go by it),
// less the capabilities that would lift the limit.
bool count_threads_apart() {
  const uid_t apart = 0x7fff0000u + static_cast<uid_t>(::getpid() & 0xffff);
  if (::setresuid(apart, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const int cap : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE})
    caps[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, caps) == 0;
}

bool limit_threads(rlim_t threads) {
  rlim_t others = 0;
  if (::geteuid() == 0) {
    if (!count_threads_apart()) return false;
  } else {
    others = threads_of_our_user() - 1;
  }
  const rlimit limit{others + threads, others + threads};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  constexpr std::string_view kQueueBytes = "--input-queue-bytes=";
  std::optional<rlim_t> threads;
  std::optional<std::uint64_t> queue_bytes;
  bool understood = argc >= 3;
  for (int i = 3; understood && i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kQueueBytes))
      queue_bytes = std::strtoull(argv[i] + kQueueBytes.size(), nullptr, 10);
    else if (!threads)
      threads = std::strtoul(argv[i], nullptr, 10);
    else
      understood = false;
  }
  if (!understood) {
    std::fprintf(stderr, "usage: broker_process PIPE HOME [THREADS] [--input-queue-bytes=BYTES]\n");
    return 64;
  }
  if (threads && !limit_threads(*threads)) {
    std::perror("broker_process: cannot limit the threads");
    return 1;
  }
  const mox::store::Home home{fs::path(argv[2])};
  mox::broker::Options options{
      .pipe = argv[1], .home = home, .journal_path = mox::broker::effects_log_path(home)};
  if (queue_bytes) options.input_queue_bytes = *queue_bytes;
  auto broker = mox::broker::Broker::bind(std::move(options));
  if (!broker) {
    std::fprintf(stderr, "broker_process: %s\n", broker.error().message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto error = broker->serve();
  std::fprintf(stderr, "broker_process: %s\n", error.message.c_str());
  return 1;
}
