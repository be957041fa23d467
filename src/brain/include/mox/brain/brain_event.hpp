#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg.hpp"

// What a brain reads from the broker: one event per frame.
namespace mox::brain {

struct BrainEvent {
  // "output", its bytes already decoded.
  struct Output {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
  };
  struct Spawned {
    wire::msg::Spawned payload;
  };
  struct Exit {
    wire::msg::ExitEvent payload;
  };
  struct Subscribed {
    wire::msg::SubscribedReply payload;
  };
  struct Size {
    wire::msg::SizeEvent payload;
  };
  struct Displaced {
    wire::msg::DisplacedEvent payload;
  };
  struct ViewerEvicted {
    wire::msg::ViewerEvictedEvent payload;
  };
  struct Applied {
    wire::msg::AppliedEvent payload;
  };
  struct NetStatus {
    wire::msg::NetStatusReply payload;
  };
  struct NetDialed {
    wire::msg::NetDialed payload;
  };
  struct NetStreamOpened {
    wire::msg::NetStreamOpened payload;
  };
  struct NetSent {
    wire::msg::NetSent payload;
  };
  struct NetStreams {
    wire::msg::NetStreamsReply payload;
  };
  struct Sessions {
    std::vector<wire::msg::SessionInfo> sessions;
  };
  struct PairJoined {
    wire::msg::PairJoinReply payload;
  };
  // "net-stream-data", its bytes already decoded.
  struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
  };
  struct NetStreamEof {
    wire::msg::NetStreamEof payload;
  };
  struct NetPresence {
    wire::msg::NetPresenceEvent payload;
  };
  // The broker's "error" reply: no failure of the read, handed up as it is.
  struct Error {
    std::string message;
  };
  // A kind this client does not know, whole.
  struct Other {
    wire::frame::Envelope envelope;
  };

  using Value =
      std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted, Applied,
                   NetStatus, NetDialed, NetStreamOpened, NetSent, NetStreams, Sessions, PairJoined,
                   NetStreamData, NetStreamEof, NetPresence, Error, Other>;
  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

// A payload as its record; a mismatch is invalid data with the reader's message.
template <class T>
[[nodiscard]] platform::IoResult<T> decode_payload(const record::json::Value& payload) {
  auto value = record::read<T>(payload);
  if (!value)
    return platform::io_fail(platform::IoErrorKind::InvalidData, std::move(value.error().message));
  return std::move(*value);
}

// The bytes of a `data_b64` field; bad base64 is invalid data.
[[nodiscard]] platform::IoResult<std::vector<std::uint8_t>> decode_data(std::string_view data_b64);

// An envelope of a kind that no sequence rule looks at ("output",
// "net-stream-data" and "net-presence-event" are the client's to read).
[[nodiscard]] platform::IoResult<BrainEvent> decode_unsequenced(wire::frame::Envelope envelope);

}  // namespace mox::brain
