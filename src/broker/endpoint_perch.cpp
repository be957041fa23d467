#include "endpoint_perch.hpp"

#include "mox/proto/envelope.hpp"

namespace mox::broker {

std::optional<std::filesystem::path> endpoint_perch(const store::Home& home,
                                                    std::string_view endpoint) {
  if (endpoint.empty() || !proto::envelope::validate_endpoint_id(endpoint)) return std::nullopt;
  return home.perch_dir(endpoint);
}

}  // namespace mox::broker
