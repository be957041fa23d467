/*
 * Handles input addressed to an endpoint name instead of a session id. The decoded bytes go as
 * text to the session's translator when it has a working one that accepts the job, and otherwise
 * straight into the session's input queue. The reply says whether either of them took the input.
 */
#include <fmt/format.h>

#include "broker_handlers.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

// The two handles needed for delivery, taken out of the session's entry so the rest of it can go.
struct EndpointTarget {
  InjectRef inject;
  TranslatorRef translator;
};

// The first session in table order that serves `endpoint`, byte for byte.
std::optional<EndpointTarget> find_endpoint(BrokerState& broker, const std::string& endpoint) {
  for (auto& [id, entry] : broker.sessions->snapshot())
    if (entry.endpoint == endpoint)
      return EndpointTarget{std::move(entry.inject), std::move(entry.translator)};
  return std::nullopt;
}

}  // namespace

Handled handle_endpoint_input(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::EndpointInputReq>(payload, "bad endpoint-input payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = platform::base64::decode(req->data_b64);
  if (!bytes) return std::unexpected("bad endpoint-input base64: " + bytes.error().to_string());
  auto target = find_endpoint(broker, req->endpoint);
  // An unknown endpoint is a normal answer with false; only an unreadable payload or bad base64 is
  // an error.
  if (!target) {
    send_envelope(conn, msg::build_endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  const std::size_t size = bytes->size();
  if (target->translator && !target->translator->faulted()) {
    // A view, not a move: the bytes must stay whole for the direct path below if the translator
    // refuses the job.
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), size);
    if (target->translator->queue_job(platform::text::from_utf8_lossy(raw))) {
      platform::diagnostic::print(
          "ENDPOINT_INJECT:",
          fmt::format("{} ({} bytes → translation binary)", req->endpoint, size));
      // True here means the job was queued, not that its translation has finished.
      send_envelope(conn, msg::build_endpoint_injected_envelope(req->endpoint, true));
      return {};
    }
  }
  platform::diagnostic::print(
      "ENDPOINT_INJECT:",
      fmt::format("{} ({} bytes, idle-direct — activity not yet gated)", req->endpoint, size));
  // Delivered means queued: a chunk the full queue dropped was not delivered.
  const bool queued = target->inject->enqueue(std::move(*bytes));
  send_envelope(conn, msg::build_endpoint_injected_envelope(req->endpoint, queued));
  return {};
}

}  // namespace mox::broker
