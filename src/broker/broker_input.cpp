#include "broker_handlers.hpp"
#include "journaled.hpp"
#include "mox/platform/base64.hpp"
#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

struct InputTarget {
  InjectRef inject;
  TranslatorRef translator;
};

std::optional<InputTarget> find_target(BrokerState& broker, std::uint64_t id) {
  auto entry = broker.sessions->find(id);
  if (!entry) return std::nullopt;
  return InputTarget{std::move(entry->inject), std::move(entry->translator)};
}

}  // namespace

Handled handle_input(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::InputReq>(payload, "bad input payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = platform::base64::decode(req->data_b64);
  if (!bytes) return std::unexpected("bad input base64: " + bytes.error().to_string());
  auto target = find_target(broker, req->session_id);
  if (!target) return std::unexpected(no_such_session(req->session_id));
  // Only a notice: the typed bytes never go to the binary. One the binary
  // has no room for now is dropped whole; a binary that is gone is the next
  // job's to notice.
  if (target->translator && !target->translator->faulted())
    (void)target->translator->process().send_notice(translation::InputLine{});

  if (!req->op_id) {
    // Without an op_id nobody awaits the outcome; a full queue's drop marks backpressure.
    (void)deliver_input(target->translator, *target->inject, std::move(*bytes));
    return {};
  }
  // Input that does not fit, queued or held, fails the journaled action, so
  // the key stays pending and the sender can retry with the same op_id
  // instead of believing it typed.
  auto applied_now =
      apply_once(*broker.journal, req->session_id, *req->op_id, journal::EffectKind::Pty,
                 "input enqueue failed: ", [&]() -> platform::IoResult<> {
                   if (deliver_input(target->translator, *target->inject, std::move(*bytes)))
                     return {};
                   return platform::io_fail(platform::IoErrorKind::Other, "input queue full");
                 });
  if (!applied_now) return std::unexpected(std::move(applied_now.error()));
  if (req->ack)
    send_envelope(conn, msg::build_applied_envelope(req->session_id, *req->op_id, *applied_now));
  return {};
}

}  // namespace mox::broker
