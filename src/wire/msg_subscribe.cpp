/*
 * Reads and writes the subscribe reply as one flat JSON object, where the outcome's "role" and
 * "by" sit beside "session_id" instead of in an object of their own. Reading takes session_id out,
 * gathers the other entries, and lets read_outcome find the tag among them and, for
 * BusyControlled, its payload. The first failure ends the reading and becomes the Result's error.
 */
#include "mox/wire/msg_subscribe.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace mox::record {

using wire::msg::outcome_role_names;
using wire::msg::OutcomeRole;
using wire::msg::SubscribedReply;
using wire::msg::SubscribeOutcome;

namespace {

using Entries = std::vector<std::pair<std::string, JsonNode>>;

// The tag names the outcome by its text or by its position.
[[nodiscard]] Result<OutcomeRole> read_role(const JsonNode& node) {
  if (node.kind() == NodeKind::String) {
    // The index of the matching name is cast to the enum, so outcome_role_names must keep the
    // order of OutcomeRole's values; write() indexes the same table.
    for (std::size_t i = 0; i < outcome_role_names.size(); ++i)
      if (outcome_role_names[i] == node.string_value()) return static_cast<OutcomeRole>(i);
    return fail(unknown_variant_message(node.string_value(), outcome_role_names.data(),
                                        outcome_role_names.size()));
  }
  if (node.kind() == NodeKind::Integer) {
    // An integer that as_u64 cannot give falls through to the type error below; one that it gives
    // but that lies past the last name gets the index error.
    if (auto n = node.as_u64()) {
      if (*n < outcome_role_names.size()) return static_cast<OutcomeRole>(*n);
      return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *n,
                              outcome_role_names.size()));
    }
  }
  return invalid_type(node, "variant identifier");
}

[[nodiscard]] Result<SubscribeOutcome> read_outcome(const Entries& rest) {
  const JsonNode* tag = nullptr;
  for (const auto& [key, value] : rest)
    if (key == "role") tag = &value;
  if (!tag) return fail(detail::missing_field("role"));
  auto role = read_role(*tag);
  if (!role) return std::unexpected(std::move(role.error()));
  // Only BusyControlled carries a payload, so a "by" beside another role is ignored.
  if (*role != OutcomeRole::BusyControlled) return SubscribeOutcome{*role, {}};

  for (const auto& [key, value] : rest) {
    if (key != "by") continue;
    auto by = Codec<std::string>::read(value);
    if (!by) return std::unexpected(std::move(by.error()));
    return SubscribeOutcome::busy_controlled(std::move(*by));
  }
  return fail(detail::missing_field("by"));
}

}  // namespace

Result<SubscribedReply> Codec<SubscribedReply>::read(const JsonNode& node) {
  if (node.kind() != NodeKind::Object) return invalid_type(node, expected());
  std::optional<std::uint64_t> session_id;
  std::optional<Error> error;
  Entries rest;
  node.for_each_entry([&](std::string_view key, const JsonNode& value) {
    if (key != "session_id") {
      rest.emplace_back(std::string(key), value);
      return true;
    }
    auto id = Codec<std::uint64_t>::read(value);
    if (!id) {
      // The callback can only return a bool, so the error leaves it through the captured variable
      // and is checked after the walk.
      error = std::move(id.error());
      return false;
    }
    session_id = *id;
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  // The id is settled before the outcome is looked at.
  if (!session_id) return fail(detail::missing_field("session_id"));
  auto outcome = read_outcome(rest);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return SubscribedReply{*session_id, std::move(*outcome)};
}

json::Value Codec<SubscribedReply>::write(const SubscribedReply& reply) {
  json::Value out = json::Value::object();
  json::append_new_key(out, "session_id", reply.session_id);
  json::append_new_key(
      out, "role", std::string(outcome_role_names[static_cast<std::size_t>(reply.outcome.role)]));
  // "by" is left out for the other roles, matching what read_outcome asks for.
  if (reply.outcome.role == OutcomeRole::BusyControlled)
    json::append_new_key(out, "by", reply.outcome.by);
  return out;
}

}  // namespace mox::record
