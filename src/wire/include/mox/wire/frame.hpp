#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "mox/record/record.hpp"

// The one record every frame carries, and the hello that opens a connection.
namespace mox::wire::frame {

// Written into every envelope and hello this system builds.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The lowest hello version a listening side accepts; there is no upper bound.
inline constexpr std::uint32_t MIN_PROTOCOL_VERSION = 1;

enum class Role { Broker, Brain };

// "Broker" or "Brain", as messages name a role.
std::string_view display_name(Role role);

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  record::json::Value payload;  // null when absent

  // Every envelope the system sends is built here, with PROTOCOL_VERSION.
  static Envelope make(std::string kind, record::json::Value payload);

  static constexpr std::string_view record_name = "Envelope";
  static constexpr auto record_fields() {
    return std::tuple{record::required("protocol_version", &Envelope::protocol_version),
                      record::required("kind", &Envelope::kind),
                      record::defaulted("payload", &Envelope::payload)};
  }
};

struct HandshakeError {
  struct IncompatibleVersion {
    std::uint32_t peer = 0;  // the version sent
    std::uint32_t min_supported = MIN_PROTOCOL_VERSION;
    friend bool operator==(const IncompatibleVersion&, const IncompatibleVersion&) = default;
  };
  struct UnexpectedRole {
    Role expected = Role::Brain;
    Role got = Role::Brain;  // the role sent
    friend bool operator==(const UnexpectedRole&, const UnexpectedRole&) = default;
  };
  using Kind = std::variant<IncompatibleVersion, UnexpectedRole>;
  Kind kind;

  std::string to_string() const;
};

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role);

  // The version first, then the role: version 0 with the wrong role fails on
  // the version.
  [[nodiscard]] std::expected<void, HandshakeError> check(Role expected) const;

  static constexpr std::string_view record_name = "Hello";
  static constexpr auto record_fields() {
    return std::tuple{record::required("protocol_version", &Hello::protocol_version),
                      record::required("role", &Hello::role)};
  }
};

}  // namespace mox::wire::frame

template <>
struct mox::record::EnumNames<mox::wire::frame::Role> {
  static constexpr std::array<std::string_view, 2> names{"broker", "brain"};
};
