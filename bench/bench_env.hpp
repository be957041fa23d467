#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hosted_session.hpp"
#include "mox/broker/broker.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/served_broker.hpp"

// What every figure of the benchmark runs in: a temporary home, one broker
// served in this process, the child program, and its resident memory.
namespace mox::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testkit::ServedBroker;
using wire::client::FrameClient;
using wire::client::input_request;
using wire::client::kind_of;
using wire::client::spawn_request;
using wire::client::subscribe_request;
using wire::client::text_field;
using wire::client::u64_field;
namespace msg = wire::msg;
namespace net = wire::net;

broker::SessionRef session_of(const ServedBroker& broker, std::uint64_t id);
// Waits until the session has left the table, at most a few seconds.
void wait_gone(const ServedBroker& broker, std::uint64_t id);

// A brain's connection for the figures: half a minute of patience, and an
// "error" that a wait passes ends the benchmark.
FrameClient connect_client(const std::string& pipe);
// Sends "spawn" and gives the id from "spawned"; no reply ends the benchmark.
std::uint64_t spawn_session(FrameClient& client, const std::string& program,
                            std::vector<std::string> args);

// The benchmark child, built beside this program.
const std::string& child_path();

std::uint64_t rss_bytes();

double ms_between(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

}  // namespace mox::bench
