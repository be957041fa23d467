/*
 * Builds envelopes and hellos with this side's protocol version, checks a peer's hello and words
 * the reason when it is refused.
 */
#include "mox/wire/frame.hpp"

#include <fmt/format.h>

namespace mox::wire::frame {

namespace json = record::json;

std::string_view display_name(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

Envelope Envelope::make(std::string kind, json::Value payload) {
  return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
}

namespace {

std::string text_of(const HandshakeError::IncompatibleVersion& e) {
  return fmt::format("peer protocol version {} below minimum supported {}", e.peer,
                     e.min_supported);
}
std::string text_of(const HandshakeError::UnexpectedRole& e) {
  return fmt::format("expected peer role {}, got {}", display_name(e.expected),
                     display_name(e.got));
}

}  // namespace

std::string HandshakeError::to_string() const {
  // The visit picks the text_of overload by the alternative held, so a new alternative in Kind
  // needs its own overload to compile.
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

Hello Hello::make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

// With a minimum of 1, version 0 is refused and version 7 passes. The errors carry the received
// values, so to_string can name them later.
std::expected<void, HandshakeError> Hello::check(Role expected) const {
  if (protocol_version < MIN_PROTOCOL_VERSION)
    return std::unexpected(HandshakeError{HandshakeError::IncompatibleVersion{protocol_version}});
  if (role != expected)
    return std::unexpected(HandshakeError{HandshakeError::UnexpectedRole{expected, role}});
  return {};
}

}  // namespace mox::wire::frame
