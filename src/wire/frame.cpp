#include "mox/wire/frame.hpp"

#include <fmt/format.h>

namespace mox::wire::frame {

namespace json = record::json;

std::string_view display_name(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

Envelope Envelope::make(std::string kind, json::Value payload) {
  return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
}

std::string HandshakeError::to_string() const {
  if (variant == Variant::IncompatibleVersion)
    return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
  return fmt::format("expected peer role {}, got {}", display_name(expected), display_name(got));
}

Hello Hello::make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

std::expected<void, HandshakeError> Hello::check(Role expected) const {
  if (protocol_version < MIN_PROTOCOL_VERSION) {
    HandshakeError e;
    e.variant = HandshakeError::Variant::IncompatibleVersion;
    e.peer = protocol_version;
    e.min_supported = MIN_PROTOCOL_VERSION;
    return std::unexpected(e);
  }
  if (role != expected) {
    HandshakeError e;
    e.variant = HandshakeError::Variant::UnexpectedRole;
    e.expected = expected;
    e.got = role;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace mox::wire::frame
