#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/wire/net_types.hpp"

// Payloads of subscriptions and the session listing.
namespace mox::wire::msg {

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  net::AttachIntent intent = net::AttachIntent::Control;
  std::optional<std::string> by;  // left out when none

  static constexpr std::string_view record_name = "SubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &SubscribeReq::session_id),
                      record::required("from_seq", &SubscribeReq::from_seq),
                      record::defaulted("intent", &SubscribeReq::intent),
                      record::optional("by", &SubscribeReq::by).omit_if_empty()};
  }
};

// In the order of their positions, which a reader also accepts as the tag.
enum class OutcomeRole { Controller, Viewer, BusyControlled, TookControl };

inline constexpr std::array<std::string_view, 4> outcome_role_names{
    "controller", "viewer", "busy_controlled", "took_control"};

// How a subscription was admitted; flattened into SubscribedReply under "role".
struct SubscribeOutcome {
  OutcomeRole role = OutcomeRole::Controller;
  // BusyControlled only: the current controller's identity text, or
  // "viewer cap reached".
  std::string by;

  static SubscribeOutcome controller() { return {OutcomeRole::Controller, {}}; }
  static SubscribeOutcome viewer() { return {OutcomeRole::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) {
    return {OutcomeRole::BusyControlled, std::move(by)};
  }
  static SubscribeOutcome took_control() { return {OutcomeRole::TookControl, {}}; }

  bool operator==(const SubscribeOutcome&) const = default;
};

// Read and written by its own codec (below): the outcome's keys sit beside
// `session_id` in one object, and only the object form is accepted.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;

  static constexpr std::string_view record_name = "SubscribedReply";
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;

  static constexpr std::string_view record_name = "DisplacedEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &DisplacedEvent::session_id),
                      record::required("by", &DisplacedEvent::by)};
  }
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;

  static constexpr std::string_view record_name = "ViewerEvictedEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &ViewerEvictedEvent::session_id)};
  }
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  // One more than the last output seq written to a controller; 0 before any.
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null when none

  static constexpr std::string_view record_name = "SessionInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &SessionInfo::session_id),
                      record::defaulted("endpoint", &SessionInfo::endpoint),
                      record::defaulted("resume_seq", &SessionInfo::resume_seq),
                      record::optional("controller_by", &SessionInfo::controller_by)};
  }
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;

  static constexpr std::string_view record_name = "SessionsReply";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("sessions", &SessionsReply::sessions)};
  }
};

}  // namespace mox::wire::msg

template <>
struct mox::record::Codec<mox::wire::msg::SubscribedReply> {
  static std::string expected() { return "struct SubscribedReply"; }
  [[nodiscard]] static Result<mox::wire::msg::SubscribedReply> read(const JsonNode& node);
  static json::Value write(const mox::wire::msg::SubscribedReply& reply);
};
