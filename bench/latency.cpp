#include <fmt/format.h>

#include <thread>

#include "mox/brain/brain.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/testkit/process_counts.hpp"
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
    auto body = client.next_body_of("output", 10s);
    if (!body) platform::fatal(fmt::format("bench: {:?} never came back", marker));
    if (*u64_field(*body, "session_id") != session) continue;
    const std::uint64_t seq = *u64_field(*body, "seq");
    if (seq < next) continue;
    next = seq + 1;
    auto bytes = platform::base64::decode(text_field(*body, "data_b64"));
    seen.append(bytes->begin(), bytes->end());
  }
  return next;
}

}  // namespace

namespace {

brain::BrainClient connected(platform::IoResult<brain::BrainClient> client) {
  if (!client) platform::fatal("bench: brain connect: " + client.error().message);
  return std::move(*client);
}

void wait_for(brain::BrainClient& client, std::string_view marker) {
  std::vector<std::uint8_t> seen;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size());
  if (auto waited = client.wait_for_output(bytes, seen); !waited)
    platform::fatal(fmt::format("bench: waiting for {:?}: {}", marker, waited.error().message));
}

}  // namespace

// The brain client itself, as a restarting brain uses it: its snapshot goes
// to the successor, which resubscribes from the resume point.
std::vector<double> handoff_times(const ServedBroker& broker, int cycles) {
  auto client = std::make_unique<brain::BrainClient>(
      connected(brain::BrainClient::connect(broker.pipe, brain::now_ms())));
  if (auto spawned = client->spawn(spawn_request(child_path(), {"echo"})); !spawned)
    platform::fatal("bench: brain spawn: " + spawned.error().message);
  wait_for(*client, "R");
  std::vector<double> times;
  for (int i = 0; i < cycles; ++i) {
    const std::string marker = fmt::format("<handoff {}>", i);
    if (!client->inject(marker)) platform::fatal("bench: brain inject failed");
    const brain::HandoffSnapshot snapshot = client->handoff_snapshot();
    const auto dropped = Clock::now();
    client.reset();
    client = std::make_unique<brain::BrainClient>(
        connected(brain::BrainClient::connect_handoff(broker.pipe, snapshot, brain::now_ms())));
    wait_for(*client, marker);
    times.push_back(ms_between(dropped, Clock::now()));
  }
  // A kill that fails shows as the session outliving it, on which wait_gone ends the bench.
  (void)client->kill();
  wait_gone(broker, client->handoff_snapshot().session_id);
  return times;
}

std::vector<double> broker_round_trips(const ServedBroker& broker, int count) {
  FrameClient client = connect_client(broker.pipe);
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
  wait_gone(broker, session);
  return times;
}

SpawnCycles spawn_cycles(const ServedBroker& broker, int cycles) {
  FrameClient client = connect_client(broker.pipe);
  // A reply proves the broker has taken the connection (and started its thread).
  client.send("sessions", nullptr);
  if (!client.next_body_of("sessions-reply")) platform::fatal("bench: no sessions-reply");
  SpawnCycles result;
  result.threads_before = testkit::busy_threads();
  result.fds_before = testkit::open_descriptors();
  for (int i = 0; i < cycles; ++i) {
    const auto start = Clock::now();
    const std::uint64_t session = spawn_session(client, child_path(), {"idle"});
    result.times.push_back(ms_between(start, Clock::now()));
    client.send_record("kill", msg::KillReq{session});
    wait_gone(broker, session);
    // As a plain spawn's cycle closes its pty before the next one, so does
    // this one: the next spawn does not meet the last one's pty being released.
    for (int wait = 0; wait < 1000 && testkit::open_descriptors() > result.fds_before; ++wait)
      std::this_thread::sleep_for(100us);
  }
  // A session's threads finish just after the table lets go of it.
  for (int i = 0; i < 3000; ++i) {
    result.threads_after = testkit::busy_threads();
    result.fds_after = testkit::open_descriptors();
    if (result.threads_after == result.threads_before && result.fds_after == result.fds_before)
      break;
    std::this_thread::sleep_for(1ms);
  }
  return result;
}

}  // namespace mox::bench
