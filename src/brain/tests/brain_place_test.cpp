#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brain_fake_broker.hpp"

// The client reads ahead of its caller: what a waiting call reads on the way
// to its answer is held for the reads after. Its place, the answers to its
// requests and what ends a wait follow what the caller took and asked, not
// what the client happened to read.
namespace mox::brain::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using Envelopes = std::vector<frame::Envelope>;

std::string listed(const platform::IoResult<std::vector<msg::SessionInfo>>& sessions) {
  if (!sessions) return describe(sessions.error());
  std::vector<std::uint64_t> ids;
  for (const auto& session : *sessions) ids.push_back(session.session_id);
  return fmt::format("[{}]", fmt::join(ids, " "));
}

std::string spawned_id(const platform::IoResult<msg::Spawned>& spawned) {
  return spawned ? fmt::format("{}", spawned->session_id) : describe(spawned.error());
}

std::vector<msg::SessionInfo> numbered_sessions(std::uint64_t count) {
  std::vector<msg::SessionInfo> sessions;
  for (std::uint64_t id = 1; id <= count; ++id) sessions.push_back({id, "", 0, std::nullopt});
  return sessions;
}

// Typed input makes session 7 print L1, L2 and L3, which a sessions() call
// reads on the way to its reply; the caller then waits for L1 alone. What the
// wait returns, what the caller reads after it, and where its successor
// starts and what it gets.
std::string output_held_by_sessions(bool read_after_wait) {
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.serve([](const frame::Envelope& request) -> Envelopes {
    if (request.kind == msg::kind::spawn) return {spawned(7, 70)};
    if (request.kind == msg::kind::input)
      return {output(7, 0, "L1 "), output(7, 1, "L2 "), output(7, 2, "L3 ")};
    if (request.kind == msg::kind::sessions) return {sessions_reply({{7, "", 3, std::nullopt}})};
    return {};
  });
  if (!client.spawn_session(shell_request())) return "spawn failed";
  if (!client.inject("go\n")) return "input not sent";
  if (!client.sessions()) return "sessions() failed";
  std::vector<std::uint8_t> collector;
  const auto waited = client.wait_for_output(bytes_of("L1"), collector);
  std::string seen = describe_wait(waited, collector);
  if (read_after_wait) {
    for (const auto& read : read_events(client, 2)) seen += "; then " + read;
    return seen;
  }
  const auto snapshot = client.handoff_snapshot();

  // The successor's broker replays from where it was asked to, L4 last.
  FakeBroker next;
  auto successor = BrainClient::handoff_over_stream(next.client_end(), snapshot, 2000);
  if (!successor) return describe(successor.error());
  (void)next.request();  // hello
  const auto from = record::read<msg::SubscribeReq>(next.request().payload);
  if (!from) return "no subscribe";
  for (std::uint64_t seq = from->from_seq; seq <= 3; ++seq)
    next.push_output(7, seq, fmt::format("L{} ", seq + 1));
  std::vector<std::uint8_t> replayed;
  const auto tail = successor->wait_for_output(bytes_of("L4"), replayed);
  return fmt::format("{}; successor from {}: {}", seen, from->from_seq,
                     describe_wait(tail, replayed));
}

// A subscribe to a session that does not exist awaits nothing and is
// answered "error"; another client spawns a session before each sessions().
std::string failed_request_before_sessions() {
  // Declared before the broker, whose serving outlives the client.
  std::uint64_t listed_before = 0;
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.serve([&](const frame::Envelope& request) -> Envelopes {
    if (request.kind == msg::kind::subscribe) return {error("no such session 999999")};
    if (request.kind == msg::kind::sessions)
      return {sessions_reply(numbered_sessions(++listed_before))};
    return {};
  });
  if (!client.subscribe(999999, 0, net::AttachIntent::Control, std::nullopt))
    return "subscribe not sent";
  std::vector<std::string> seen;
  for (int call = 0; call < 3; ++call) seen.push_back(listed(client.sessions()));
  seen.push_back("then " + describe(client.recv_event()));
  return fmt::format("{}", fmt::join(seen, ", "));
}

// The same before three spawns; then "hello" is typed into the active session.
std::string failed_request_before_spawns() {
  std::uint64_t next_id = 1;
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.serve([&](const frame::Envelope& request) -> Envelopes {
    if (request.kind == msg::kind::subscribe) return {error("no such session 999999")};
    if (request.kind == msg::kind::spawn) return {spawned(next_id++, 70)};
    if (request.kind == msg::kind::sessions)
      return {sessions_reply(numbered_sessions(next_id - 1))};
    return {};
  });
  if (!client.subscribe(999999, 0, net::AttachIntent::Control, std::nullopt))
    return "subscribe not sent";
  std::vector<std::string> seen;
  for (int call = 0; call < 3; ++call)
    seen.push_back(spawned_id(client.spawn_session(shell_request())));
  if (!client.inject("hello\n")) return "input not sent";
  { auto gone = std::move(client); }
  for (const auto& request : broker.served())
    if (request.kind == msg::kind::input)
      seen.push_back(
          fmt::format("input to {}", record::read<msg::InputReq>(request.payload)->session_id));
  return fmt::format("{}", fmt::join(seen, ", "));
}

// The client controls session 7 by "mine"; "other" takes it, and the
// client takes it back and types "ping". `took_back` is what the broker
// sends for the take-back; `displaced_first` puts the "displaced" before the
// reply of a sessions() call made before the take-back.
std::string take_back(bool displaced_first, Envelopes took_back) {
  bool controlled = false;
  std::uint64_t next_seq = 0;
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.serve([&](const frame::Envelope& request) -> Envelopes {
    if (request.kind == msg::kind::spawn) return {spawned(7, 70)};
    if (request.kind == msg::kind::subscribe) {
      if (record::read<msg::SubscribeReq>(request.payload)->intent == net::AttachIntent::Take)
        return took_back;
      controlled = true;
      return {msg::build_subscribed_envelope(7, msg::SubscribeOutcome::controller())};
    }
    if (request.kind == msg::kind::sessions && std::exchange(controlled, false) && displaced_first)
      return {msg::build_displaced_envelope(7, "other"),
              sessions_reply({{7, "", next_seq, "other"}})};
    if (request.kind == msg::kind::sessions) return {sessions_reply({{7, "", next_seq, "mine"}})};
    if (request.kind == msg::kind::input) return {output(7, next_seq++, "<ping>")};
    return {};
  });
  if (!client.spawn_session(shell_request())) return "spawn failed";
  if (!client.subscribe(7, 0, net::AttachIntent::Control, "mine")) return "subscribe not sent";
  if (!client.sessions()) return "sessions() failed";
  if (!client.subscribe(7, 0, net::AttachIntent::Take, "mine")) return "take not sent";
  if (!client.sessions()) return "sessions() failed";
  if (!client.inject("ping\n")) return "input not sent";
  std::vector<std::uint8_t> collector;
  return describe_wait(client.wait_for_output(bytes_of("<ping>"), collector), collector);
}

// A brain types with an acknowledgement and waits for the prompt, and never
// reads the "applied" events: how many events the client holds.
std::string acknowledged_input_loop() {
  constexpr int kRounds = 3 * static_cast<int>(BrainClient::kHeldNotices);
  std::uint64_t next_seq = 0;
  FakeBroker broker;
  auto client = cold_client(broker);
  broker.serve([&](const frame::Envelope& request) -> Envelopes {
    if (request.kind == msg::kind::spawn) return {spawned(7, 70)};
    if (request.kind == msg::kind::sessions) return {sessions_reply({})};
    if (request.kind != msg::kind::input) return {};
    const auto input = record::read<msg::InputReq>(request.payload);
    return {msg::build_applied_envelope(7, input->op_id.value_or(0), true),
            output(7, next_seq++, "> ")};
  });
  if (!client.spawn_session(shell_request())) return "spawn failed";
  std::vector<std::string> held;
  for (int round = 1; round <= kRounds; ++round) {
    if (!client.input_acked(static_cast<std::uint64_t>(round), bytes_of("x\n")))
      return "input not sent";
    std::vector<std::uint8_t> prompt;
    if (!client.wait_for_output(bytes_of("> "), prompt)) return "no prompt";
    if (round % (kRounds / 3) == 0)
      held.push_back(fmt::format("{} after {}", client.held_events(), round));
  }
  // The newest are held, oldest first.
  const auto first = client.recv_event();
  const auto* applied = first ? first->get<BrainEvent::Applied>() : nullptr;
  held.push_back(applied ? fmt::format("oldest op {}", applied->payload.op_id) : "no applied");
  return fmt::format("{}", fmt::join(held, ", "));
}

// One row per fault of a client whose place moved as it read and whose
// replies were matched by kind alone. The fake broker's reads give up after a
// few seconds, so a call that would wait for ever fails its row.
TEST(BrainPlace, WhatTheClientHoldsIsItsCallersAndEachReplyAnswersItsOwnRequest) {
  const std::uint64_t bound = BrainClient::kHeldNotices;
  const struct {
    std::string name;
    std::function<std::string()> play;
    std::string expected;
  } rows[] = {
      {"kept output across a hand-off", [] { return output_held_by_sessions(false); },
       "returned 0, collected 'L1 '; successor from 1: returned 3, collected 'L2 L3 L4 '"},
      {"the wait's result against what the caller then reads",
       [] { return output_held_by_sessions(true); },
       "returned 0, collected 'L1 '; then output 7 #1 L2 ; then output 7 #2 L3 "},
      {"a failed request before sessions()", failed_request_before_sessions,
       "[1], [1 2], [1 2 3], then error"},
      {"a failed request before spawn_session, and the next input", failed_request_before_spawns,
       "1, 2, 3, input to 3"},
      {"a displaced before a take-back",
       [] {
         return take_back(
             true, {msg::build_subscribed_envelope(7, msg::SubscribeOutcome::took_control())});
       },
       "returned 0, collected '<ping>'"},
      {"a displaced between the take-back and its subscribed",
       [] {
         return take_back(
             false, {msg::build_displaced_envelope(7, "other"),
                     msg::build_subscribed_envelope(7, msg::SubscribeOutcome::took_control())});
       },
       "returned 0, collected '<ping>'"},
      {"a displaced after the take-back still ends the wait",
       [] {
         return take_back(true,
                          {msg::build_subscribed_envelope(7, msg::SubscribeOutcome::took_control()),
                           msg::build_displaced_envelope(7, "third")});
       },
       "unexpected eof: displaced from session 7 by third before the expected output arrived, "
       "collected ''"},
      {"the loop of acknowledged input", acknowledged_input_loop,
       fmt::format("{0} after {0}, {0} after {1}, {0} after {2}, oldest op {3}", bound, 2 * bound,
                   3 * bound, 2 * bound + 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.play(), row.expected);
  }
}

}  // namespace
}  // namespace mox::brain::testing
