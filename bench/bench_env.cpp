#include "bench_env.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "broker_state.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/thread.hpp"

namespace mox::bench {
namespace {

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

}  // namespace

BenchBroker BenchBroker::start(const store::Home& home) {
  std::string pipe = fmt::format("mox-bench-{}", ::getpid());
  auto broker = broker::Broker::bind(
      {.pipe = pipe, .home = home, .journal_path = broker::effects_log_path(home)});
  if (!broker) platform::fatal("bench: bind: " + broker.error().message);
  return BenchBroker(std::move(pipe), std::move(*broker));
}

BenchBroker::BenchBroker(std::string pipe_name, broker::Broker bound)
    : pipe(std::move(pipe_name)),
      broker(std::move(bound)),
      serving([b = broker] { (void)b.serve(); }) {}

BenchBroker::~BenchBroker() {
  broker.stop();
  serving.join();
}

broker::SessionRef BenchBroker::session(std::uint64_t id) const {
  auto entry = broker::state_of(broker).sessions->find(id);
  if (!entry) platform::fatal(fmt::format("bench: no session {}", id));
  return entry->session;
}

void BenchBroker::wait_gone(std::uint64_t id) const {
  for (int i = 0; i < 5000; ++i) {
    if (!broker::state_of(broker).sessions->find(id)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::fatal(fmt::format("bench: session {} outlived its kill", id));
}

const std::string& child_path() {
  static const std::string path = MOX_BENCH_CHILD_PATH;
  return path;
}

std::size_t busy_thread_count() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read and is not counted.
    if (std::getline(comm, name) && name != platform::kIdleThreadName) ++count;
  }
  return count;
}

// Less the descriptor that lists the folder.
std::size_t fd_count() { return entries_in("/proc/self/fd") - 1; }

std::uint64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace mox::bench
