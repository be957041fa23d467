/*
 * Shared helpers for the benchmark's figures: they connect to a broker, start sessions on it, look
 * those up in its table and take memory and time readings. The id that spawn_session returns is
 * what session_of and wait_gone look up. A broker step that fails ends the program through
 * platform::fatal, so callers handle no errors.
 */
#include "bench_env.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "broker_state.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/thread.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::programs {
// The path of bench_child in this build.
extern const char* const bench_child;
}  // namespace mox::programs

namespace mox::bench {

broker::SessionRef session_of(const ServedBroker& broker, std::uint64_t id) {
  // Reads the broker's table directly, not through a pipe, which works because the broker is
  // served in this process.
  auto entry = broker::state_of(broker.broker).sessions->find(id);
  if (!entry) platform::fatal(fmt::format("bench: no session {}", id));
  return entry->session;
}

void wait_gone(const ServedBroker& broker, std::uint64_t id) {
  // A killed child goes within milliseconds; the time allowed is for a loaded
  // machine under a sanitizer, since the bench does not time the kill.
  if (!testkit::eventually([&] { return !broker::state_of(broker.broker).sessions->find(id); },
                           std::chrono::seconds(30)))
    platform::fatal(fmt::format("bench: session {} outlived its kill", id));
}

FrameClient connect_client(const std::string& pipe) {
  FrameClient client(pipe, wire::frame::Role::Brain, std::chrono::seconds(30));
  client.watch_dropped([](std::string_view body) {
    if (kind_of(body) == "error") platform::fatal("bench: broker error: " + std::string(body));
  });
  return client;
}

std::uint64_t spawn_session(FrameClient& client, const std::string& program,
                            std::vector<std::string> args) {
  auto id = wire::client::spawn(client, program, std::move(args));
  if (!id) platform::fatal("bench: no spawned");
  return *id;
}

const std::string& child_path() {
  static const std::string path = programs::bench_child;
  return path;
}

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
  // Rounds to the nearest index without interpolating: for ten values, 0.5 gives 0.5 * 9 + 0.5 =
  // 5, the upper of the two middle ones.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace mox::bench
