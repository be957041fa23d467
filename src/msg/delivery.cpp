/*
 * Decides which road a text takes to an agent. A body that is blank after trimming, or a recipient
 * without a perch, ends the call early; otherwise the text goes out live, and into the spool if
 * that fails. A name is checked to be an endpoint id before it is used to build a path.
 */
#include "mox/msg/delivery.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "delivery_steps.hpp"
#include "mox/platform/text.hpp"
#include "mox/proto/endpoint.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/spool.hpp"

namespace mox::msg::delivery {
namespace {

// The recipient of a message names a perch folder: only an endpoint id, which
// is one plain path component, may become that path.
bool is_endpoint_id(std::string_view name) {
  return proto::endpoint::validate_endpoint_id(name).has_value();
}

}  // namespace

namespace fs = std::filesystem;

std::string DeliveryError::to_string() const {
  return fmt::format("neither delivered nor spooled: {}", spool.to_string());
}

DeliveryResult deliver(const store::Home& home, std::string_view to, std::string_view from,
                       std::string_view body, const fs::path& registry_dir) {
  const std::string_view trimmed = platform::text::trim(body);
  if (trimmed.empty()) return DeliveryOutcome::EmptyBody;
  // Either sign is enough. An agent that is not running but has a record is still known, and its
  // text waits in the spool.
  if (!perch_ready(home, to) && !perch_known(home, to)) return DeliveryOutcome::UnknownRecipient;
  return send_or_spool(home, to, from, trimmed, registry_dir);
}

bool perch_ready(const store::Home& home, std::string_view name) {
  if (!is_endpoint_id(name)) return false;
  std::error_code ec;
  // With the error code, a path that cannot be looked at counts as absent instead of throwing.
  return fs::exists(home.ready_path(name), ec) && store::perch::is_alive(home.perch_dir(name));
}

bool perch_known(const store::Home& home, std::string_view name) {
  if (!is_endpoint_id(name)) return false;
  std::error_code ec;
  return fs::exists(home.perch_info_path(name), ec);
}

DeliveryResult send_or_spool(const store::Home& home, std::string_view to, std::string_view from,
                             std::string_view body, const fs::path& registry_dir) {
  // Checked here again because this step can be called without deliver, and the name becomes the
  // spool's folder below.
  if (!is_endpoint_id(to)) return DeliveryOutcome::UnknownRecipient;
  if (send_live(to, from, body, registry_dir)) return DeliveryOutcome::Delivered;
  // The reason for the failed live send is dropped: only the spool's refusal makes the whole
  // delivery an error.
  if (auto queued = store::spool::enqueue(home.perch_dir(to), from, body); !queued)
    return std::unexpected(DeliveryError{std::move(queued.error())});
  return DeliveryOutcome::Spooled;
}

}  // namespace mox::msg::delivery
