#include <thread>

#include <fmt/format.h>

#include "frame_client.hpp"
#include "mox/platform/fatal.hpp"
#include "scenarios.hpp"

namespace mox::bench {
namespace {

using namespace std::chrono_literals;

// Reads output of `session` from `from_seq` on until `marker` shows up;
// gives the seq after the last chunk read.
std::uint64_t read_until_marker(FrameClient& client, std::uint64_t session, std::uint64_t from_seq,
                                std::string_view marker) {
  std::string seen;
  std::uint64_t next = from_seq;
  while (seen.find(marker) == std::string::npos) {
    auto body = client.next_of("output", 10s);
    if (!body) platform::fatal(fmt::format("bench: {:?} never came back", marker));
    if (*u64_field(*body, "session_id") != session) continue;
    const std::uint64_t seq = *u64_field(*body, "seq");
    if (seq < next) continue;
    next = seq + 1;
    auto bytes = msg::decode_b64(text_field(*body, "data_b64"));
    seen.append(bytes->begin(), bytes->end());
  }
  return next;
}

}  // namespace

std::vector<double> handoff_times(const BenchBroker& broker, int cycles) {
  auto brain = std::make_unique<FrameClient>(broker.pipe);
  const std::uint64_t session = spawn_session(*brain, child_path(), {"echo"});
  std::uint64_t resume = read_until_marker(*brain, session, 0, "R");
  std::vector<double> times;
  for (int i = 0; i < cycles; ++i) {
    const std::string marker = fmt::format("<handoff {}>", i);
    brain->send_record("input", input_request(session, marker));
    const auto dropped = Clock::now();
    brain.reset();
    auto successor = std::make_unique<FrameClient>(broker.pipe);
    successor->send_record("subscribe", subscribe_request(session, resume, net::AttachIntent::Control));
    resume = read_until_marker(*successor, session, resume, marker);
    times.push_back(ms_between(dropped, Clock::now()));
    brain = std::move(successor);
  }
  brain->send_record("kill", msg::KillReq{session});
  broker.wait_gone(session);
  return times;
}

std::vector<double> broker_round_trips(const BenchBroker& broker, int count) {
  FrameClient client(broker.pipe);
  const std::uint64_t session = spawn_session(client, child_path(), {"echo"});
  std::uint64_t next = read_until_marker(client, session, 0, "R");
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    client.send_record("input", input_request(session, "x"));
    next = read_until_marker(client, session, next, "x");
    times.push_back(ms_between(start, Clock::now()));
  }
  client.send_record("kill", msg::KillReq{session});
  broker.wait_gone(session);
  return times;
}

SpawnCycles spawn_cycles(const BenchBroker& broker, int cycles) {
  FrameClient client(broker.pipe);
  // A reply proves the broker has taken the connection (and started its thread).
  client.send("sessions", nullptr);
  if (!client.next_of("sessions-reply")) platform::fatal("bench: no sessions-reply");
  SpawnCycles result;
  result.threads_before = thread_count();
  result.fds_before = fd_count();
  for (int i = 0; i < cycles; ++i) {
    const auto start = Clock::now();
    const std::uint64_t session = spawn_session(client, child_path(), {"idle"});
    result.times.push_back(ms_between(start, Clock::now()));
    client.send_record("kill", msg::KillReq{session});
    broker.wait_gone(session);
  }
  // The session threads end just after the table lets go of the session.
  for (int i = 0; i < 3000; ++i) {
    result.threads_after = thread_count();
    result.fds_after = fd_count();
    if (result.threads_after <= result.threads_before && result.fds_after <= result.fds_before) break;
    std::this_thread::sleep_for(1ms);
  }
  return result;
}

}  // namespace mox::bench
