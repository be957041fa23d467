// Every payload reader of the protocol, and the brain's decoder of the events
// it reads: a payload that reads writes to JSON that reads back and writes
// again to the same JSON. The first byte picks the payload, the second the
// kind the brain decodes it as; the rest is the payload's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "mox/brain/brain_event.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/msg.hpp"

namespace {

using namespace mox;
namespace msg = wire::msg;
namespace json = record::json;

// Compares JSON with JSON, so T needs to_json and a reader but no equality of its own. What it
// proves is that writing is stable: a field lost or altered on the way back shows up as a
// difference between the two values.
template <class T>
void write_read_write(const T& value) {
  const json::Value written = record::to_json(value);
  auto back = record::read<T>(written);
  fuzz::check(back.has_value(), "a payload written reads back");
  fuzz::check(record::to_json(*back) == written, "write, read, write gives the same JSON");
}

// Text that is not JSON, or is JSON but not a T, is an ordinary outcome and ends quietly. Only a
// value that reads goes on to the round trip.
template <class T>
void read_payload(std::string_view text) {
  auto payload = json::parse(text);
  if (!payload) return;
  if (auto value = record::read<T>(*payload)) write_read_write(*value);
}

// Turns a number known at run time into a type known at compile time. The entry point reduces its
// byte modulo count, so some type is always picked; an index of count or more would read nothing.
template <class... T>
struct Payloads {
  static constexpr std::size_t count = sizeof...(T);
  static void read(std::size_t which, std::string_view text) {
    // The fold runs left to right and raises i once per type, so one comparison at most succeeds.
    // With which at 2, i is 0, 1 and then 2, the third type, NetDialReq, is read, and the later
    // types compare unequal and do nothing.
    std::size_t i = 0;
    ((i++ == which ? read_payload<T>(text) : void()), ...);
  }
};

using AllPayloads =
    Payloads<msg::DriveClearReq, msg::TunnelClearReq, msg::NetDialReq, msg::NetDialed,
             msg::NetStatusReply, msg::PairJoinReq, msg::PairJoinReply, msg::OutputEvent,
             msg::SizeEvent, msg::ExitEvent, msg::SpawnReq, msg::Spawned, msg::InputReq,
             msg::AppliedEvent, msg::ResizeReq, msg::KillReq, msg::UnsubscribeReq,
             msg::EndpointInputReq, msg::EndpointInjected, msg::BrainRestarted, msg::ErrorEvent,
             msg::NetStreamOpenReq, msg::NetStreamOpened, msg::NetStreamSendReq, msg::NetSent,
             msg::NetStreamInfo, msg::NetStreamsReply, msg::NetStreamSubscribeReq,
             msg::NetPresenceSubscribeReq, msg::NetStreamData, msg::NetStreamEof,
             msg::NetPresenceEvent, msg::SubscribeReq, msg::SubscribedReply, msg::DisplacedEvent,
             msg::ViewerEvictedEvent, msg::SessionInfo, msg::SessionsReply>;

// The last entry is no protocol kind, so the decoder is also run on a name outside the list.
// Position decides which byte picks which kind, so inserting an entry in the middle changes what
// saved inputs exercise.
constexpr std::string_view kBrainKinds[] = {msg::kind::spawned,
                                            msg::kind::exit,
                                            msg::kind::subscribed,
                                            msg::kind::size,
                                            msg::kind::displaced,
                                            msg::kind::viewer_evicted,
                                            msg::kind::applied,
                                            msg::kind::net_status_reply,
                                            msg::kind::net_dialed,
                                            msg::kind::net_stream_opened,
                                            msg::kind::net_sent,
                                            msg::kind::net_streams_reply,
                                            msg::kind::sessions_reply,
                                            msg::kind::pair_joined,
                                            msg::kind::net_stream_eof,
                                            msg::kind::error,
                                            msg::kind::output,
                                            msg::kind::net_stream_data,
                                            msg::kind::net_presence_event,
                                            "a-kind-nobody-knows"};

// Kind and text are chosen independently, so the payload often does not fit the kind, and a
// decoding error is expected rather than a failure. The text is parsed afresh here because the
// value is moved into the envelope.
void decode_as_brain(std::string_view kind, std::string_view text) {
  auto payload = json::parse(text);
  if (!payload) return;
  auto event = brain::decode_unsequenced(
      wire::frame::Envelope::make(std::string(kind), std::move(*payload)));
  if (!event) return;
  std::visit(
      [](const auto& decoded) {
        // Alternatives without a payload member are skipped at compile time; for those, decoding
        // without a crash is all that is asked.
        if constexpr (requires { decoded.payload; }) write_read_write(decoded.payload);
      },
      event->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto text = fuzz::as_text(data + 2, size - 2);
  // Both readers run on the same text for each input. A first byte of 40 picks index 2 of the 38
  // payloads, and a second byte of 41 picks index 1 of the 20 kinds, which is exit.
  AllPayloads::read(data[0] % AllPayloads::count, text);
  decode_as_brain(kBrainKinds[data[1] % std::size(kBrainKinds)], text);
  return 0;
}
