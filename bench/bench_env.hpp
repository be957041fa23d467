#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hosted_session.hpp"
#include "mox/broker/broker.hpp"
#include "mox/store/home.hpp"

// What every figure of the benchmark runs in: a temporary home, one broker
// served in this process, the child program, and process counters.
namespace mox::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Served on a thread of its own, and stopped when dropped.
struct BenchBroker {
  std::string pipe;
  broker::Broker broker;
  std::thread serving;

  BenchBroker(std::string pipe_name, broker::Broker bound);
  BenchBroker(const BenchBroker&) = delete;
  BenchBroker& operator=(const BenchBroker&) = delete;
  ~BenchBroker();

  static BenchBroker start(const store::Home& home);
  broker::SessionRef session(std::uint64_t id) const;
  // Waits until the session has left the table, at most a few seconds.
  void wait_gone(std::uint64_t id) const;
};

// The benchmark child, built beside this program.
const std::string& child_path();

// Threads of this process, less those waiting idle for another body.
std::size_t busy_thread_count();
std::size_t fd_count();
std::uint64_t rss_bytes();

double ms_between(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

}  // namespace mox::bench
