/*
 * Turns the frames of a pairing exchange into bytes and back, and moves them over an endpoint's
 * streams. On the way in, read_frame takes the length and the body from the stream and hands the
 * body to decode_frame, which picks a decoder by the first byte; the decoders share one Reader and
 * must take the fields in the order in which they were written. On the way out, an encoder builds
 * a body and write_frame puts the length before it. Stream failures become Transport errors and
 * malformed bytes become Protocol errors, while abort_to_error turns a peer's refusal into the
 * matching kind.
 */
#include "pairing_wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mox/platform/big_endian.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/record/json.hpp"

namespace mox::net::pairing {

namespace {

// The visit in PairingError::to_string picks among these overloads by the alternative held, so a
// new alternative of Kind needs its own overload here or the visit does not compile.
std::string text_of(const PairingError::Transport& e) { return e.message; }
std::string text_of(const PairingError::Protocol& e) { return e.message; }
std::string text_of(const PairingError::Busy& e) {
  // The test is for presence, not for a number above zero: 30 gives "retry in 30s", 0 still gives
  // "retry in 0s", and only an absent value drops the ending.
  return e.retry_secs ? fmt::format("seed holder busy, retry in {}s", *e.retry_secs)
                      : std::string("seed holder busy");
}
std::string text_of(const PairingError::ClockSkew&) { return "clock skew"; }
std::string text_of(const PairingError::UnknownSubnet& e) {
  return fmt::format("unknown subnet: {}", e.name);
}
std::string text_of(const PairingError::WrongCode& e) {
  return e.detail ? fmt::format("wrong pairing code: {}", *e.detail)
                  : std::string("wrong pairing code");
}

}  // namespace

std::string PairingError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

std::string_view to_string(FrameTag tag) {
  switch (tag) {
    case FrameTag::Hello:
      return "Hello";
    case FrameTag::Announce:
      return "Announce";
    case FrameTag::Spake1:
      return "Spake1";
    case FrameTag::Spake2:
      return "Spake2";
    case FrameTag::Confirm:
      return "Confirm";
    case FrameTag::Done:
      return "Done";
    case FrameTag::Seed:
      return "Seed";
    case FrameTag::Abort:
      return "Abort";
  }
  // Reached only by a value that is none of the enumerators, which a cast from a raw byte can
  // produce.
  return "?";
}

// Looks the tag up by the variant's index, so the table must keep the order of the alternatives in
// PairingFrame. Index plus one would not do for the last kind: Seed has index 6 and byte 0x07, but
// Abort has index 7 and byte 0x00.
FrameTag tag_of(const PairingFrame& frame) {
  static constexpr FrameTag kByIndex[] = {FrameTag::Hello,  FrameTag::Announce, FrameTag::Spake1,
                                          FrameTag::Spake2, FrameTag::Confirm,  FrameTag::Done,
                                          FrameTag::Seed,   FrameTag::Abort};
  return kByIndex[frame.index()];
}

namespace wire {
namespace {

using platform::text::bytes_of;

// Gives back the error wrapped in std::unexpected, which converts to a PairingResult of whatever
// value type the calling function returns.
std::unexpected<PairingError> protocol(std::string message) {
  return std::unexpected(PairingError{PairingError::Protocol{std::move(message)}});
}

using platform::big_endian::put_u32;
using platform::big_endian::put_u64;

// The start of every encoded body. The length prefix is not part of it, since write_frame sends
// that separately; the 64 reserved bytes only save reallocations and are no limit.
Bytes body_of(FrameTag tag) {
  Bytes body;
  body.reserve(64);
  body.push_back(static_cast<std::uint8_t>(tag));
  return body;
}

[[nodiscard]] PairingResult<frame::Hello> decode_hello(Reader& r) {
  frame::Hello hello;
  auto subnet = r.text("subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  hello.subnet = std::move(*subnet);
  auto start = r.u64();
  if (!start) return std::unexpected(start.error());
  hello.start = *start;
  // Nothing but leftover bytes marks an intro. For the subnet "home" the body without one is 1 + 4
  // + 4 + 8 = 17 bytes and decoding stops here; once a further byte follows, both texts must be
  // present and valid or the whole frame is refused.
  if (r.remaining() == 0) return hello;
  auto label = r.text("intro label");
  if (!label) return std::unexpected(label.error());
  auto machine_id = r.text("intro machine id");
  if (!machine_id) return std::unexpected(machine_id.error());
  hello.intro = Intro{std::move(*label), std::move(*machine_id)};
  return hello;
}

// The message is copied out because the field is only a view into the frame body, while the
// decoded frame must be able to outlive that buffer. The MAC has a fixed width and therefore no
// length prefix.
[[nodiscard]] PairingResult<frame::Spake2> decode_spake2(Reader& r) {
  auto message = r.field();
  if (!message) return std::unexpected(message.error());
  auto mac = r.tag32();
  if (!mac) return std::unexpected(mac.error());
  return frame::Spake2{Bytes(message->begin(), message->end()), *mac};
}

[[nodiscard]] PairingResult<frame::Seed> decode_seed(Reader& r) {
  frame::Seed seed;
  auto bytes = r.take(kTotpSeedLen);
  if (!bytes) return std::unexpected(bytes.error());
  std::copy(bytes->begin(), bytes->end(), seed.seed.begin());
  auto epoch = r.u64();
  if (!epoch) return std::unexpected(epoch.error());
  seed.epoch = *epoch;
  // A body that ends after the epoch, 1 + 20 + 8 = 29 bytes, is complete and keeps the default
  // snapshot. That is the same value as a body with two zero counts after the epoch.
  if (r.remaining() == 0) return seed;
  auto snapshot = decode_roster_snapshot(r);
  if (!snapshot) return std::unexpected(snapshot.error());
  seed.snapshot = std::move(*snapshot);
  return seed;
}

// The retry seconds are required whatever the reason is, so a body with the reason alone is
// truncated. The reason is not checked here; abort_to_error deals with unknown ones.
[[nodiscard]] PairingResult<frame::Abort> decode_abort(Reader& r) {
  auto reason = r.byte();
  if (!reason) return std::unexpected(reason.error());
  auto retry = r.u64();
  if (!retry) return std::unexpected(retry.error());
  return frame::Abort{*reason, *retry};
}

[[nodiscard]] PairingResult<store::roster::RosterEntry> decode_member(Reader& r) {
  store::roster::RosterEntry entry;
  auto pubkey = r.text("roster pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  auto label = r.text("roster label");
  if (!label) return std::unexpected(label.error());
  auto machine_id = r.text("roster machine_id");
  if (!machine_id) return std::unexpected(machine_id.error());
  auto address = r.field();
  if (!address) return std::unexpected(address.error());
  // A zero length means that the member has no address, and the entry keeps its default. Without
  // this test the empty text would go to the JSON parser.
  if (!address->empty()) {
    auto value = record::json::parse(
        std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!value) return protocol("roster address not json");
    entry.address = std::move(*value);
  }
  auto last_seen = r.text("roster last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  auto lease_epoch = r.u64();
  if (!lease_epoch) return std::unexpected(lease_epoch.error());
  entry.pubkey_hex = std::move(*pubkey);
  entry.label = std::move(*label);
  entry.machine_id = std::move(*machine_id);
  entry.last_seen = std::move(*last_seen);
  entry.lease_epoch = *lease_epoch;
  return entry;
}

}  // namespace

// The result is a span and owns nothing, so callers copy whatever has to outlive the frame body.
// Each primitive read reports a shortage with the same text.
PairingResult<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  auto piece = bytes_.take(n);
  if (!piece) return protocol("frame truncated");
  return *piece;
}

PairingResult<std::uint8_t> Reader::byte() {
  auto value = bytes_.byte();
  if (!value) return protocol("frame truncated");
  return *value;
}

PairingResult<std::uint32_t> Reader::u32() {
  auto value = bytes_.u32();
  if (!value) return protocol("frame truncated");
  return *value;
}

PairingResult<std::uint64_t> Reader::u64() {
  auto value = bytes_.u64();
  if (!value) return protocol("frame truncated");
  return *value;
}

PairingResult<Tag> Reader::tag32() {
  auto bytes = take(kTagLen);
  if (!bytes) return std::unexpected(bytes.error());
  Tag tag;
  std::copy(bytes->begin(), bytes->end(), tag.begin());
  return tag;
}

PairingResult<std::span<const std::uint8_t>> Reader::field() {
  // The position before the length is kept because the length may be read and the bytes then be
  // missing. With 00 00 00 05 and three more bytes left, u32 succeeds and take(5) fails; putting
  // the cursor back makes remaining() 7 again instead of 3.
  const auto start = bytes_;
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  // Tested before the bytes are taken, so an oversized length gets its own error text even when
  // the body is also too short. 65536 passes and 65537 does not.
  if (*length > kMaxFrame) {
    bytes_ = start;
    return protocol("field length out of range");
  }
  auto bytes = take(*length);
  if (!bytes) bytes_ = start;
  return bytes;
}

PairingResult<std::string> Reader::text(std::string_view label) {
  // A separate copy is needed here: when field() succeeds the cursor is already past the bytes,
  // and text that is not UTF-8 has to undo that step as well.
  const auto start = bytes_;
  auto bytes = field();
  if (!bytes) return std::unexpected(bytes.error());
  std::string out(bytes->begin(), bytes->end());
  if (!platform::text::is_valid_utf8(out)) {
    bytes_ = start;
    return protocol(fmt::format("{} not utf-8", label));
  }
  return out;
}

// Reads two lists, members and then tombstones, each behind its own u32 count. It goes on from
// wherever the given reader stands, and the first bad entry fails the whole snapshot, so no
// partial list is returned.
PairingResult<RosterSnapshot> decode_roster_snapshot(Reader& reader) {
  RosterSnapshot snapshot;
  auto members = reader.u32();
  if (!members) return std::unexpected(members.error());
  // The count comes from the peer and is not used to reserve memory. An entry takes at least 28
  // bytes, five length prefixes and a u64, so a count larger than the body can hold ends in an
  // error at the first missing entry.
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto member = decode_member(reader);
    if (!member) return std::unexpected(member.error());
    snapshot.members.push_back(std::move(*member));
  }
  auto tombstones = reader.u32();
  if (!tombstones) return std::unexpected(tombstones.error());
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = reader.text("tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto stamp = reader.text("tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    // The wire carries two texts for a tombstone, the key and the stamp; the value between them is
    // filled in as empty here.
    snapshot.tombstones.push_back({std::move(*pubkey), "", std::move(*stamp)});
  }
  return snapshot;
}

PairingResult<PairingFrame> decode_frame(std::span<const std::uint8_t> body) {
  Reader r(body);
  auto tag = r.byte();
  if (!tag) return std::unexpected(tag.error());
  // Lifts the result for one kind of frame into a result for the variant. The error type is the
  // same on both sides, so a failure passes through unchanged.
  auto as_frame = [](auto decoded) -> PairingResult<PairingFrame> {
    if (!decoded) return std::unexpected(decoded.error());
    return PairingFrame(std::move(*decoded));
  };
  // Casting an arbitrary byte is well defined because the enum has a fixed underlying type. A byte
  // such as 9 matches no case and reaches the default, which reports "unknown frame tag 9".
  switch (static_cast<FrameTag>(*tag)) {
    case FrameTag::Hello:
      return as_frame(decode_hello(r));
    case FrameTag::Announce: {
      auto value = r.u64();
      if (!value) return std::unexpected(value.error());
      return frame::Announce{*value};
    }
    case FrameTag::Spake1: {
      auto message = r.field();
      if (!message) return std::unexpected(message.error());
      return frame::Spake1{Bytes(message->begin(), message->end())};
    }
    case FrameTag::Spake2:
      return as_frame(decode_spake2(r));
    case FrameTag::Confirm: {
      auto mac = r.tag32();
      if (!mac) return std::unexpected(mac.error());
      return frame::Confirm{*mac};
    }
    case FrameTag::Done: {
      auto verdict = r.byte();
      if (!verdict) return std::unexpected(verdict.error());
      // Only 0 means refused; 1, 2 or 255 all decode as accepted.
      return frame::Done{*verdict != 0};
    }
    case FrameTag::Seed:
      return as_frame(decode_seed(r));
    case FrameTag::Abort:
      return as_frame(decode_abort(r));
    default:
      return protocol(fmt::format("unknown frame tag {}", *tag));
  }
}

// The writing side of Reader::field, used for texts and binary messages alike.
void put_field(Bytes& body, std::span<const std::uint8_t> bytes) {
  platform::big_endian::put_lp(body, bytes);
}

// Must write in the order decode_hello reads. An intro is written whole or not at all: two empty
// texts still add 8 bytes, so they come back as an intro that is present, unlike nullopt.
Bytes encode_hello(std::string_view subnet, std::uint64_t start,
                   const std::optional<Intro>& intro) {
  Bytes body = body_of(FrameTag::Hello);
  put_field(body, bytes_of(subnet));
  put_u64(body, start);
  if (intro) {
    put_field(body, bytes_of(intro->label));
    put_field(body, bytes_of(intro->machine_id));
  }
  return body;
}

Bytes encode_spake1(std::span<const std::uint8_t> message_a) {
  Bytes body = body_of(FrameTag::Spake1);
  put_field(body, message_a);
  return body;
}

// The MAC goes in without a length, as Reader::tag32 expects, which makes the body 1 + 32 = 33
// bytes.
Bytes encode_confirm(const Tag& mac) {
  Bytes body = body_of(FrameTag::Confirm);
  body.insert(body.end(), mac.begin(), mac.end());
  return body;
}

// The body is 10 bytes for every reason: the tag, the reason and a u64. The seconds are written
// even where the reason has no use for them, because decode_abort insists on them.
Bytes encode_abort(std::uint8_t reason, std::uint64_t retry_secs) {
  Bytes body = body_of(FrameTag::Abort);
  body.push_back(reason);
  put_u64(body, retry_secs);
  return body;
}

async::Task<PairingResult<PairingFrame>> read_frame(endpoint::RecvStream& recv) {
  auto length_bytes = co_await recv.read_exact(4);
  if (!length_bytes) {
    co_return std::unexpected(PairingError{
        PairingError::Transport{fmt::format("read len: {}", length_bytes.error().to_string())}});
  }
  const auto length = static_cast<std::uint32_t>(platform::big_endian::read(*length_bytes));
  // A body needs at least its tag byte, so 0 is refused, and the upper limit holds before any body
  // byte is requested. After this error the body is still unread and the stream no longer stands
  // at the start of a frame.
  if (length == 0 || length > kMaxFrame) {
    co_return protocol(fmt::format("frame length {} out of range", length));
  }
  auto body = co_await recv.read_exact(length);
  if (!body) {
    co_return std::unexpected(PairingError{
        PairingError::Transport{fmt::format("read body: {}", body.error().to_string())}});
  }
  co_return decode_frame(*body);
}

// The body is taken by value so that the coroutine owns it while it is suspended in the writes.
async::Task<PairingResult<>> write_frame(endpoint::SendStream& send, Bytes body) {
  Bytes length;
  put_u32(length, static_cast<std::uint32_t>(body.size()));
  // Length and body are two separate writes, so another frame must not be started on the same
  // stream until this task has completed, or their bytes could mix.
  auto wrote_length = co_await send.write_all(length);
  if (!wrote_length) {
    co_return std::unexpected(PairingError{
        PairingError::Transport{fmt::format("write len: {}", wrote_length.error().to_string())}});
  }
  auto wrote_body = co_await send.write_all(body);
  if (!wrote_body) {
    co_return std::unexpected(PairingError{
        PairingError::Transport{fmt::format("write body: {}", wrote_body.error().to_string())}});
  }
  co_return PairingResult<>{};
}

async::Task<PairingResult<>> send_abort(endpoint::SendStream& send, std::uint8_t reason,
                                        std::uint64_t retry_secs) {
  Bytes body = encode_abort(reason, retry_secs);
  auto wrote = co_await write_frame(send, std::move(body));
  if (!wrote) co_return wrote;
  auto finished = co_await send.finish();
  (void)finished;  // the frame is out; the peer needs nothing more from us
  co_return PairingResult<>{};
}

// The frame carries a reason and seconds but no name, which is why the caller supplies its own
// subnet for the unknown-subnet text. Seconds count only for kRateLimited: 30 gives "seed holder
// busy, retry in 30s", while kBusy drops them. A refusal and a wrong code end in the same error,
// without a detail.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t retry_secs,
                            std::string_view own_subnet) {
  switch (reason) {
    case abort_reason::kBusy:
      return PairingError{PairingError::Busy{std::nullopt}};
    case abort_reason::kRateLimited:
      return PairingError{PairingError::Busy{retry_secs}};
    case abort_reason::kClockSkew:
      return PairingError{PairingError::ClockSkew{}};
    case abort_reason::kUnknownSubnet:
      return PairingError{PairingError::UnknownSubnet{std::string(own_subnet)}};
    case abort_reason::kRefused:
    case abort_reason::kWrongCode:
      return PairingError{PairingError::WrongCode{}};
    default:
      return PairingError{PairingError::Protocol{fmt::format("unknown abort reason {}", reason)}};
  }
}

PairingError unexpected_frame(FrameTag expected, const PairingFrame& got) {
  return PairingError{PairingError::Protocol{
      fmt::format("expected {}, got {}", to_string(expected), to_string(tag_of(got)))}};
}

// The key is taken from the connection itself and not from a frame, so nothing the peer writes on
// the stream can alter it.
PairingResult<proto::identity::PublicKey> remote_key(const endpoint::Connection& connection) {
  auto key = proto::identity::public_key_from_bytes(connection.remote_id().bytes);
  if (!key) {
    return std::unexpected(PairingError{
        PairingError::Protocol{fmt::format("invalid remote id: {}", key.error().to_string())}});
  }
  return *key;
}

}  // namespace wire
}  // namespace mox::net::pairing
