#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mox/store/db_error.hpp"
#include "mox/store/home.hpp"

// Hands one short text from a sender to an agent: over TCP to the address the
// agent registered, else into the spool of its perch. The caller learns which
// road the text took, or that neither took it; a transport failure alone is
// never an error. The registry folder is the caller's (the home's owlery).
// Every call is synchronous and keeps nothing.
namespace mox::msg::delivery {

// How long an agent's address may take to accept the connection, and then to
// take the frame.
inline constexpr std::chrono::seconds kConnectTimeout{2};
inline constexpr std::chrono::seconds kSendTimeout{2};

enum class DeliveryOutcome : std::uint8_t {
  Delivered = 0,         // the frame was written to the agent's listener
  Spooled = 1,           // the agent's spool holds the text
  UnknownRecipient = 2,  // no "ready" marker and no "info.json": nothing sent or stored
  EmptyBody = 3,         // nothing left after trimming: nothing sent or stored
};

// Neither road took the text: the agent's address did not, and its spool
// refused it (a sender id or body that is not UTF-8, which the spool could
// never read back, or a spool that cannot be opened or written). Nothing was
// delivered or stored.
struct DeliveryError {
  store::DbError spool;

  // "neither delivered nor spooled: {the spool's text}", such as "...: body
  // is not valid UTF-8".
  std::string to_string() const;
};

using DeliveryResult = std::expected<DeliveryOutcome, DeliveryError>;

// The body trimmed of white space, then live or spooled; a recipient without
// a "ready" marker and without "info.json" is unknown, and so is one whose
// name is no endpoint id, as only such a name may become a perch's path.
[[nodiscard]] DeliveryResult deliver(const store::Home& home, std::string_view to,
                                     std::string_view from, std::string_view body,
                                     const std::filesystem::path& registry_dir);

}  // namespace mox::msg::delivery
