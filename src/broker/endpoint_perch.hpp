#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "mox/store/home.hpp"

namespace mox::broker {

// The perch folder in the home whose record a session with this endpoint
// keeps up to date; none for an empty endpoint, and none for a text that is
// not a valid endpoint id, so a request can never steer record writes outside
// the owlery.
std::optional<std::filesystem::path> endpoint_perch(const store::Home& home,
                                                    std::string_view endpoint);

}  // namespace mox::broker
