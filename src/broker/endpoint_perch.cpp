#include "endpoint_perch.hpp"

#include "mox/proto/envelope.hpp"
#include "mox/store/perch.hpp"

namespace mox::broker {

std::optional<std::filesystem::path> endpoint_perch(std::string_view endpoint) {
  if (endpoint.empty() || !proto::envelope::validate_endpoint_id(endpoint)) return std::nullopt;
  return store::perch::perch_dir(endpoint);
}

}  // namespace mox::broker
