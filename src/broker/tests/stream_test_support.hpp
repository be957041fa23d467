#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker_test_support.hpp"
#include "mox/record/record.hpp"
#include "mox/testkit/records.hpp"
#include "mox/testkit/session_reader.hpp"
#include "mox/wire/msg.hpp"

// What the tests of a controller's stream share: children that write the
// record stream, subscribing under a name, and what "sessions" says.
namespace mox::broker::testing {

namespace records = testkit::records;

// A shell line that writes `bytes` of the record stream, then runs `then`.
inline std::string records_then(std::uint64_t bytes, std::string_view then) {
  return fmt::format("{} 0 {}; {}", records::child_path(), bytes, then);
}

inline std::uint64_t chunks_published(const ServedBroker& served, std::uint64_t session) {
  auto entry = state_of(served.broker).sessions->find(session);
  return entry ? entry->session->lock()->next_seq() : 0;
}

inline void subscribe_as(TestClient& client, std::uint64_t session, std::uint64_t from_seq,
                         net::AttachIntent intent, std::optional<std::string> by) {
  auto request = wire::client::subscribe_request(session, from_seq, intent);
  request.by = std::move(by);
  client.send_record("subscribe", request);
}

inline std::optional<msg::SessionInfo> session_info(TestClient& observer, std::uint64_t session) {
  observer.send("sessions");
  auto reply = observer.next_of("sessions-reply", std::chrono::seconds(5));
  if (!reply) return std::nullopt;
  auto sessions = record::read<msg::SessionsReply>(reply->payload);
  if (!sessions) return std::nullopt;
  for (auto& info : sessions->sessions)
    if (info.session_id == session) return info;
  return std::nullopt;
}

// Who controls `session` as "sessions" tells it: "none", or "no session" once it has gone.
inline std::string controller_of(TestClient& observer, std::uint64_t session) {
  const auto info = session_info(observer, session);
  return info ? info->controller_by.value_or("none") : "no session";
}

inline bool tail_ends_with(const testkit::SessionRead& read, std::string_view text) {
  return read.received.tail().ends_with(text);
}

}  // namespace mox::broker::testing
