#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/seedproof_hooks.hpp"
#include "mox/platform/big_endian.hpp"
#include "mox/proto/identity.hpp"

// The frames of the pairing ceremony on its one bidirectional stream: a 4-byte
// big-endian body length, then the body, a tag byte and the fields of its
// kind. The joiner's encoders, the decoder of every kind, and the error type
// of the whole pairing wire.
namespace mox::net::pairing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTagLen = 32;         // the width of every pairing MAC
inline constexpr std::size_t kTotpSeedLen = 20;    // the subnet seed
inline constexpr std::uint32_t kMaxFrame = 65536;  // of a body, and of a field

using Tag = std::array<std::uint8_t, kTagLen>;
using TotpSeed = std::array<std::uint8_t, kTotpSeedLen>;
// The members and tombstones as the Seed frame carries them: without their subnet.
using RosterSnapshot = seedproofx::RosterSnapshot;

struct PairingError {
  struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Protocol {
    std::string message;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Busy {
    std::optional<std::uint64_t> retry_secs;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct ClockSkew {
    friend bool operator==(const ClockSkew&, const ClockSkew&) = default;
  };
  struct UnknownSubnet {
    std::string name;
    friend bool operator==(const UnknownSubnet&, const UnknownSubnet&) = default;
  };
  struct WrongCode {
    std::optional<std::string> detail;
    friend bool operator==(const WrongCode&, const WrongCode&) = default;
  };
  using Kind = std::variant<Transport, Protocol, Busy, ClockSkew, UnknownSubnet, WrongCode>;
  Kind kind;

  // Transport and Protocol: the message as it is; "seed holder busy" (with
  // ", retry in {}s"), "clock skew", "unknown subnet: {}", "wrong pairing
  // code" (with ": {}" for a detail).
  std::string to_string() const;
  friend bool operator==(const PairingError&, const PairingError&) = default;
};

template <class T = void>
using PairingResult = std::expected<T, PairingError>;

// The tag byte of a kind is its position in the order of the kinds plus one,
// modulo 8.
enum class FrameTag : std::uint8_t {
  Hello = 0x01,
  Announce = 0x02,
  Spake1 = 0x03,
  Spake2 = 0x04,
  Confirm = 0x05,
  Done = 0x06,
  Seed = 0x07,
  Abort = 0x00,
};

// "Hello", "Announce", ... as the error messages name the kinds.
std::string_view to_string(FrameTag tag);

struct Intro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const Intro&, const Intro&) = default;
};

namespace frame {
struct Hello {
  std::string subnet;
  std::uint64_t start = 0;
  std::optional<Intro> intro;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Announce {
  std::uint64_t value = 0;
  friend bool operator==(const Announce&, const Announce&) = default;
};
struct Spake1 {
  Bytes message_a;
  friend bool operator==(const Spake1&, const Spake1&) = default;
};
struct Spake2 {
  Bytes message_b;
  Tag mac{};
  friend bool operator==(const Spake2&, const Spake2&) = default;
};
struct Confirm {
  Tag mac{};
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Done {
  bool accepted = false;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Seed {
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  RosterSnapshot snapshot;
  friend bool operator==(const Seed&, const Seed&) = default;
};
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t retry_secs = 0;
  friend bool operator==(const Abort&, const Abort&) = default;
};
}  // namespace frame

using PairingFrame = std::variant<frame::Hello, frame::Announce, frame::Spake1, frame::Spake2,
                                  frame::Confirm, frame::Done, frame::Seed, frame::Abort>;

FrameTag tag_of(const PairingFrame& frame);

// The reasons of an Abort frame.
namespace abort_reason {
inline constexpr std::uint8_t kBusy = 1;
inline constexpr std::uint8_t kRateLimited = 2;
inline constexpr std::uint8_t kClockSkew = 3;
inline constexpr std::uint8_t kUnknownSubnet = 4;
inline constexpr std::uint8_t kRefused = 5;
inline constexpr std::uint8_t kWrongCode = 6;  // the one the joiner sends
}  // namespace abort_reason

namespace wire {

// A cursor over one frame body, with the pairing wire's error texts; a failed
// read leaves the position.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : bytes_(body) {}

  std::size_t remaining() const { return bytes_.remaining(); }
  [[nodiscard]] PairingResult<std::span<const std::uint8_t>> take(std::size_t n);
  [[nodiscard]] PairingResult<std::uint8_t> byte();
  [[nodiscard]] PairingResult<std::uint32_t> u32();
  [[nodiscard]] PairingResult<std::uint64_t> u64();
  [[nodiscard]] PairingResult<Tag> tag32();
  // A 4-byte length of at most 65536, then that many bytes.
  [[nodiscard]] PairingResult<std::span<const std::uint8_t>> field();
  // A field of UTF-8; `label` names it in the error.
  [[nodiscard]] PairingResult<std::string> text(std::string_view label);

 private:
  platform::big_endian::Reader bytes_;
};

[[nodiscard]] PairingResult<PairingFrame> decode_frame(std::span<const std::uint8_t> body);
// From the reader of a Seed body positioned after the epoch.
[[nodiscard]] PairingResult<RosterSnapshot> decode_roster_snapshot(Reader& reader);

void put_field(Bytes& body, std::span<const std::uint8_t> bytes);
Bytes encode_hello(std::string_view subnet, std::uint64_t start, const std::optional<Intro>& intro);
Bytes encode_spake1(std::span<const std::uint8_t> message_a);
Bytes encode_confirm(const Tag& mac);
Bytes encode_abort(std::uint8_t reason, std::uint64_t retry_secs);

// The streams must outlive the tasks.
[[nodiscard]] async::Task<PairingResult<PairingFrame>> read_frame(endpoint::RecvStream& recv);
// Writes the length and the body; does not finish the stream.
[[nodiscard]] async::Task<PairingResult<>> write_frame(endpoint::SendStream& send, Bytes body);
// One Abort frame, then the send side finished (a failure to finish is ignored).
[[nodiscard]] async::Task<PairingResult<>> send_abort(endpoint::SendStream& send,
                                                      std::uint8_t reason,
                                                      std::uint64_t retry_secs);

PairingError abort_to_error(std::uint8_t reason, std::uint64_t retry_secs,
                            std::string_view own_subnet);
// Protocol "expected {expected}, got {actual}".
PairingError unexpected_frame(FrameTag expected, const PairingFrame& got);
// The seed holder's key; Protocol "invalid remote id: {}" when the id is no key.
[[nodiscard]] PairingResult<proto::identity::PublicKey> remote_key(
    const endpoint::Connection& connection);

}  // namespace wire
}  // namespace mox::net::pairing
