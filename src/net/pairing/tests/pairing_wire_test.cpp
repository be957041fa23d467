/*
 * Pins the byte layout of the pairing frames, the texts of their errors, and how frames travel
 * over a stream. The first group of tests builds bodies by hand or with the encoders and passes
 * them to `decode_frame`, with no stream involved. The `PairingStream` tests then put a four-byte
 * big-endian length in front of the body and go through `read_frame`, `write_frame` and
 * `send_abort` on an in-process pair. Malformed bytes come back as protocol errors, while a stream
 * that ends too soon is a transport error.
 */
#include "pairing_wire.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "mox/net/in_process_stream.hpp"
#include "mox/platform/big_endian.hpp"
#include "mox/testkit/net_test_support.hpp"

namespace mox::net::pairing::wire {
namespace {

using net::testing::run;

using platform::big_endian::put_u32;
using platform::big_endian::put_u64;
void put_text(Bytes& out, std::string_view text) { put_field(out, net::testing::bytes_of(text)); }

// A body that decodes gives "decoded" rather than an empty string, so a missing refusal is plain
// in the test output.
std::string error_of(const Bytes& body) {
  auto frame = decode_frame(body);
  if (frame) return "decoded";
  return frame.error().to_string();
}

// Tag 7, a 20-byte seed and the epoch, with no snapshot counts after them. Tests append what they
// need, and as it stands the body decodes to an empty snapshot.
Bytes seed_body() {
  Bytes body{0x07};
  body.insert(body.end(), 20, 0xAB);
  put_u64(body, 9);
  return body;
}

// A snapshot member whose address field holds `address`.
Bytes seed_with_member(std::string_view address) {
  // After the epoch come the member count, five text fields and a u64 for the one member, then the
  // tombstone count with a key and a stamp. The order must follow the decoder's, since nothing in
  // the bytes names a field.
  Bytes body = seed_body();
  put_u32(body, 1);
  put_text(body, "aa");
  put_text(body, "laptop");
  put_text(body, "m-1");
  put_text(body, address);
  put_text(body, "2026-01-01");
  put_u64(body, 4);
  put_u32(body, 1);
  put_text(body, "bb");
  put_text(body, "stamp-1");
  return body;
}

TEST(PairingFrames, KindsHaveTheirNamesAndTagBytes) {
  const std::pair<FrameTag, std::string_view> table[] = {
      {FrameTag::Hello, "Hello"},   {FrameTag::Announce, "Announce"}, {FrameTag::Spake1, "Spake1"},
      {FrameTag::Spake2, "Spake2"}, {FrameTag::Confirm, "Confirm"},   {FrameTag::Done, "Done"},
      {FrameTag::Seed, "Seed"},     {FrameTag::Abort, "Abort"}};
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // The table starts at Hello = 1 and runs to Seed = 7; Abort stands last and wraps to 0, as (7
    // + 1) % 8.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), (i + 1) % 8);
    EXPECT_EQ(to_string(table[i].first), table[i].second);
  }
}

TEST(PairingFrames, DecodesEveryKind) {
  Bytes announce{0x02};
  put_u64(announce, 77);
  Bytes spake1{0x03};
  put_text(spake1, "msg-a");
  Bytes spake2{0x04};
  put_text(spake2, "msg-b");
  spake2.insert(spake2.end(), 32, 0x11);
  spake2.push_back(0xEE);  // extra bytes after the MAC are ignored
  Bytes confirm{0x05};
  confirm.insert(confirm.end(), 32, 0x22);
  Tag t11, t22;
  t11.fill(0x11);
  t22.fill(0x22);

  EXPECT_EQ(*decode_frame(announce), PairingFrame(frame::Announce{77}));
  EXPECT_EQ(*decode_frame(spake1), PairingFrame(frame::Spake1{Bytes{'m', 's', 'g', '-', 'a'}}));
  EXPECT_EQ(*decode_frame(spake2),
            PairingFrame(frame::Spake2{Bytes{'m', 's', 'g', '-', 'b'}, t11}));
  EXPECT_EQ(*decode_frame(confirm), PairingFrame(frame::Confirm{t22}));
  EXPECT_EQ(*decode_frame(Bytes{0x06, 0x00}), PairingFrame(frame::Done{false}));
  // The flag is not limited to 1: a byte of 2 also reads as true.
  EXPECT_EQ(*decode_frame(Bytes{0x06, 0x02}), PairingFrame(frame::Done{true}));
  EXPECT_EQ(*decode_frame(encode_abort(2, 30)), PairingFrame(frame::Abort{2, 30}));
}

TEST(PairingFrames, HelloRoundTripsWithAndWithoutIntro) {
  auto plain = decode_frame(encode_hello("home", 12345, std::nullopt));
  EXPECT_EQ(*plain, PairingFrame(frame::Hello{"home", 12345, std::nullopt}));
  auto introduced = decode_frame(encode_hello("home", 1, Intro{"desk", "mid"}));
  EXPECT_EQ(*introduced, PairingFrame(frame::Hello{"home", 1, Intro{"desk", "mid"}}));

  // The intro is optional as a whole. With nothing after the number it is absent, but once a label
  // follows, the machine id must follow too, or the frame counts as truncated.
  Bytes label_only = encode_hello("home", 1, std::nullopt);
  put_text(label_only, "desk");
  EXPECT_EQ(error_of(label_only), "frame truncated");
}

TEST(PairingFrames, SeedCarriesItsSnapshot) {
  auto empty = decode_frame(seed_body());
  ASSERT_TRUE(empty);
  auto& seed = std::get<frame::Seed>(*empty);
  EXPECT_EQ(seed.epoch, 9u);
  EXPECT_EQ(seed.seed[19], 0xAB);
  EXPECT_TRUE(seed.snapshot.members.empty());
  EXPECT_TRUE(seed.snapshot.tombstones.empty());

  auto full = decode_frame(seed_with_member("\"relay\""));
  ASSERT_TRUE(full) << full.error().to_string();
  const auto& snap = std::get<frame::Seed>(*full).snapshot;
  ASSERT_EQ(snap.members.size(), 1u);
  // The empty second field has no counterpart in the frame; the decoder leaves it blank, and the
  // same holds for the tombstone below.
  EXPECT_EQ(snap.members[0],
            (store::roster::RosterEntry{"aa", "", "laptop", "m-1",
                                        *record::json::parse("\"relay\""), "2026-01-01", 4}));
  EXPECT_EQ(snap.tombstones, (std::vector<store::roster::Tombstone>{{"bb", "", "stamp-1"}}));

  // The address travels as JSON text, so 42 is a number and "relay" needs its own quotes. An empty
  // field means that the member has no address, and is not parsed as JSON.
  auto number = decode_frame(seed_with_member("42"));
  EXPECT_EQ(std::get<frame::Seed>(*number).snapshot.members[0].address, *record::json::parse("42"));
  auto none = decode_frame(seed_with_member(""));
  EXPECT_FALSE(std::get<frame::Seed>(*none).snapshot.members[0].address.has_value());
}

TEST(PairingFrames, RefusesMalformedBodiesWithTheirTexts) {
  // Announces one member and then ends, so the decoder must check the remaining bytes rather than
  // rely on the count.
  Bytes count_only = seed_body();
  put_u32(count_only, 1);
  Bytes bad_subnet{0x01};
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
  put_text(bad_subnet, "\xff");
  put_u64(bad_subnet, 0);
  Bytes bad_label = encode_hello("h", 0, std::nullopt);
  put_text(bad_label, "\xfe");
  put_text(bad_label, "m");
  Bytes bad_machine = encode_hello("h", 0, std::nullopt);
  put_text(bad_machine, "l");
  put_text(bad_machine, "\xfe");
  Bytes bad_member = seed_body();
  put_u32(bad_member, 1);
  put_text(bad_member, "\xc3");
  Bytes bad_tombstone = seed_body();
  // Zero members come first, so that decoding reaches the tombstone; its key is valid, which
  // leaves the stamp as the only cause of the refusal.
  put_u32(bad_tombstone, 0);
  put_u32(bad_tombstone, 1);
  put_text(bad_tombstone, "k");
  put_text(bad_tombstone, "\xc3");
  Bytes too_long{0x03};
  put_u32(too_long, 65537);
  // All 65537 bytes are present, so the refusal comes from the length limit and not from a short
  // body.
  too_long.insert(too_long.end(), 65537, 0);

  const std::pair<Bytes, std::string> table[] = {
      {Bytes{}, "frame truncated"},
      {Bytes{0x08}, "unknown frame tag 8"},
      {Bytes{0x02}, "frame truncated"},
      {count_only, "frame truncated"},
      {bad_subnet, "subnet name not utf-8"},
      {bad_label, "intro label not utf-8"},
      {bad_machine, "intro machine id not utf-8"},
      {bad_member, "roster pubkey not utf-8"},
      {bad_tombstone, "tombstone stamp not utf-8"},
      {seed_with_member("{nope"), "roster address not json"},
      {too_long, "field length out of range"},
  };
  for (const auto& [body, text] : table) {
    auto frame = decode_frame(body);
    ASSERT_FALSE(frame) << text;
    EXPECT_TRUE(std::holds_alternative<PairingError::Protocol>(frame.error().kind));
    EXPECT_EQ(frame.error().to_string(), text);
  }
}

// The limit is inclusive: 65536 bytes pass here, and 65537 are refused in the table above. It
// applies to the field, so this body is five bytes longer than that.
TEST(PairingFrames, AFieldOfExactly65536BytesIsAccepted) {
  Bytes body{0x03};
  put_u32(body, 65536);
  body.insert(body.end(), 65536, 7);
  auto frame = decode_frame(body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<frame::Spake1>(*frame).message_a.size(), 65536u);
}

TEST(PairingFrames, AbortsMapToErrors) {
  // Reason 1 drops the retry time even though 30 was passed; only reason 2 carries it into the
  // error.
  EXPECT_EQ(abort_to_error(1, 30, "home"), PairingError{PairingError::Busy{std::nullopt}});
  EXPECT_EQ(abort_to_error(2, 30, "home"), PairingError{PairingError::Busy{30}});
  EXPECT_EQ(abort_to_error(3, 0, "home"), PairingError{PairingError::ClockSkew{}});
  EXPECT_EQ(abort_to_error(4, 0, "home"), PairingError{PairingError::UnknownSubnet{"home"}});
  EXPECT_EQ(abort_to_error(5, 0, "home"), PairingError{PairingError::WrongCode{}});
  // Reasons 5 and 6 end in the same error, so the caller cannot tell them apart.
  EXPECT_EQ(abort_to_error(6, 0, "home"), PairingError{PairingError::WrongCode{}});
  // 0 and 7 lie just outside the known reasons 1 to 6, and 255 is the largest value the byte can
  // hold.
  for (std::uint8_t reason : {0, 7, 255}) {
    EXPECT_EQ(abort_to_error(reason, 0, "home").to_string(),
              fmt::format("unknown abort reason {}", reason));
  }
  EXPECT_EQ(unexpected_frame(FrameTag::Spake2, frame::Hello{}).to_string(),
            "expected Spake2, got Hello");
}

TEST(PairingFrames, ErrorsDisplayTheirTexts) {
  EXPECT_EQ(PairingError{PairingError::Transport{"read len: gone"}}.to_string(), "read len: gone");
  EXPECT_EQ(PairingError{PairingError::Busy{17}}.to_string(), "seed holder busy, retry in 17s");
  EXPECT_EQ(PairingError{PairingError::Busy{std::nullopt}}.to_string(), "seed holder busy");
  EXPECT_EQ(PairingError{PairingError::ClockSkew{}}.to_string(), "clock skew");
  EXPECT_EQ(PairingError{PairingError::UnknownSubnet{"home"}}.to_string(), "unknown subnet: home");
  EXPECT_EQ(PairingError{PairingError::WrongCode{}}.to_string(), "wrong pairing code");
  EXPECT_EQ(PairingError{PairingError::WrongCode{"bad"}}.to_string(), "wrong pairing code: bad");
}

// Two connected streams on one runtime, for tests that write on one end and read on the other. The
// runtime is declared first, so it is destroyed after the streams.
class PairingStream : public ::testing::Test {
 protected:
  async::Runtime runtime_;
  std::pair<endpoint::BiStream, endpoint::BiStream> pair_ = inproc::stream_pair(256 * 1024);
  endpoint::BiStream& near_ = pair_.first;
  endpoint::BiStream& far_ = pair_.second;

  // Collects what arrives at the far end until the stream ends or a read fails. It returns only
  // once the near end has finished sending, so a test that gets a result has also shown that.
  Bytes read_all() {
    // The stream is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object.
    return run(runtime_, [](endpoint::RecvStream& recv) -> async::Task<Bytes> {
      Bytes out;
      for (;;) {
        auto chunk = co_await recv.read_chunk(65536);
        if (!chunk || !*chunk) co_return out;
        out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
      }
    }(*far_.recv));
  }

  [[nodiscard]] PairingResult<PairingFrame> read_one(Bytes raw) {
    return run(runtime_,
               [](endpoint::BiStream& near, endpoint::BiStream& far,
                  Bytes raw) -> async::Task<PairingResult<PairingFrame>> {
                 // The write is awaited to its end before the read starts, in a single task, so
                 // the pair must hold the whole input: up to 65540 bytes in these tests.
                 auto wrote = co_await far.send->write_all(raw);
                 EXPECT_TRUE(wrote);
                 auto frame = co_await read_frame(*near.recv);
                 co_return frame;
               }(near_, far_, std::move(raw)));
  }
};

TEST_F(PairingStream, TheWrongCodeAbortIsTenBytesBehindItsLength) {
  auto sent = run(runtime_, send_abort(*near_.send, 6, 0));
  ASSERT_TRUE(sent);
  // Length 10, tag 0 for Abort, reason 6, and eight bytes of retry time, all zero.
  const Bytes expected{0x00, 0x00, 0x00, 0x0A, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_all(), expected);  // and the send side is finished
}

TEST_F(PairingStream, FrameLengthsOutsideTheRangeAreRefusedBeforeTheBody) {
  EXPECT_EQ(read_one(Bytes{0, 0, 0, 0}).error().to_string(), "frame length 0 out of range");
  // The bytes 0, 1, 0, 1 are 65537, one above the limit. No body is sent and the stream stays
  // open, so a reader that waited for the body would not come back.
  EXPECT_EQ(read_one(Bytes{0, 1, 0, 1}).error().to_string(), "frame length 65537 out of range");
}

TEST_F(PairingStream, AFrameOfExactly65536BytesIsRead) {
  Bytes raw{0, 1, 0, 0, 0x03};
  // The body's 65536 bytes include the tag and the field's own length, 1 + 4, which leaves 65531
  // for the message. The resize then fills up to the four length bytes plus the body.
  put_u32(raw, 65536 - 5);
  raw.resize(4 + 65536, 0);
  auto frame = read_one(raw);
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(std::get<frame::Spake1>(*frame).message_a.size(), 65536u - 5);
}

TEST_F(PairingStream, WrittenFramesReadBack) {
  auto frame = run(runtime_,
                   [](endpoint::BiStream& near,
                      endpoint::BiStream& far) -> async::Task<PairingResult<PairingFrame>> {
                     Bytes hello = encode_hello("home", 3, Intro{"l", "m"});
                     auto wrote = co_await write_frame(*near.send, std::move(hello));
                     EXPECT_TRUE(wrote);
                     auto read = co_await read_frame(*far.recv);
                     co_return read;
                   }(near_, far_));
  EXPECT_EQ(*frame, PairingFrame(frame::Hello{"home", 3, Intro{"l", "m"}}));
}

TEST_F(PairingStream, AStreamThatEndsEarlyIsATransportError) {
  auto frame = run(runtime_,
                   [](endpoint::BiStream& near,
                      endpoint::BiStream& far) -> async::Task<PairingResult<PairingFrame>> {
                     // The length promises nine bytes, a whole Announce, but only its tag follows.
                     const Bytes part{0, 0, 0, 9, 0x02};
                     auto wrote = co_await far.send->write_all(part);
                     EXPECT_TRUE(wrote);
                     // Finishing the send side lets the reader see the end of the stream; without
                     // it the read would go on waiting for the other eight bytes.
                     auto finished = co_await far.send->finish();
                     EXPECT_TRUE(finished);
                     auto read = co_await read_frame(*near.recv);
                     co_return read;
                   }(near_, far_));
  ASSERT_FALSE(frame);
  const auto* transport = std::get_if<PairingError::Transport>(&frame.error().kind);
  ASSERT_TRUE(transport) << frame.error().to_string();
  // The prefix tells which read failed: the length had arrived, the body had not.
  EXPECT_TRUE(transport->message.starts_with("read body: ")) << transport->message;
}

}  // namespace
}  // namespace mox::net::pairing::wire
