#pragma once

#include <filesystem>
#include <string_view>

#include "mox/msg/delivery.hpp"
#include "mox/store/home.hpp"

// The steps of a delivery: whether the recipient is there, the road over TCP,
// and the spool when that road fails.
namespace mox::msg::delivery {

// The perch's "ready" marker exists and its record counts as alive; false for
// a name that is no endpoint id.
bool perch_ready(const store::Home& home, std::string_view name);
// The perch's "info.json" exists; false for a name that is no endpoint id.
bool perch_known(const store::Home& home, std::string_view name);

// True only when the whole frame was written to the registered address. A
// failed connect removes the registry row when its recorded pid is dead.
bool send_live(std::string_view to, std::string_view from, std::string_view body,
               const std::filesystem::path& registry_dir);

// Delivered when send_live succeeds, else Spooled once the spool holds the
// text, else the spool's refusal; UnknownRecipient, and nothing sent or
// stored, for a name that is no endpoint id.
[[nodiscard]] DeliveryResult send_or_spool(const store::Home& home, std::string_view to,
                                           std::string_view from, std::string_view body,
                                           const std::filesystem::path& registry_dir);

}  // namespace mox::msg::delivery
