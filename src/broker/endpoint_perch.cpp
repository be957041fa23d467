/*
 * Turns an endpoint id into a perch folder path, validating the text before a path is built from
 * it.
 */
#include "endpoint_perch.hpp"

#include "mox/proto/endpoint.hpp"

namespace mox::broker {

std::optional<std::filesystem::path> endpoint_perch(const store::Home& home,
                                                    std::string_view endpoint) {
  if (endpoint.empty() || !proto::endpoint::validate_endpoint_id(endpoint)) return std::nullopt;
  return home.perch_dir(endpoint);
}

}  // namespace mox::broker
