/*
 * Pins the wire format, in which a frame is a four-byte big-endian body length followed by a
 * compact JSON envelope. The helpers build and fetch raw bytes independently of the codec, so
 * read_frame, write_frame and buffered_frame are checked against the format itself and not just
 * against each other. Small frames are written and then read on one thread because the kernel
 * buffers them; the tests that may fill that buffer, or that need a reader left waiting, use extra
 * threads. Refusals are checked by error kind, by exact message, or by what is left in the stream.
 */
#include "mox/wire/codec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/base64.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/msg_builders.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/msg_session.hpp"
#include "mox/wire/transport_hello.hpp"

namespace mox::wire::codec {
namespace {

using platform::IoErrorKind;
using platform::UniqueFd;
namespace json = record::json;

using testkit::SocketPair;

// A failed ASSERT returns from this helper alone, so the calling test is marked as failed but
// still runs on.
void put(int fd, std::string_view bytes) {
  ASSERT_TRUE(platform::fd_io::write_all(fd, platform::fd_io::bytes_of(bytes)));
}

// Builds the length by shifts, highest byte first, whatever the host's byte order: a body of 0x55
// bytes gets the prefix 00 00 00 55.
std::string with_length(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}

// Uses EXPECT because gtest's ASSERT needs a function returning void. After a failed read the
// caller still gets a string of n bytes, and its own comparison then reports the difference.
std::string take(int fd, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(platform::fd_io::read_exact(fd, std::as_writable_bytes(std::span(out))));
  return out;
}

// An envelope whose compact body is exactly `size` bytes.
frame::Envelope envelope_of_size(std::size_t size) {
  // Measured with an empty payload string, so it already counts the quotes. Each 'a' needs no
  // escaping and adds exactly one byte to the body. The size asked for must not be below this
  // overhead, or the unsigned subtraction wraps.
  const std::size_t overhead =
      json::dump_compact(record::to_json(frame::Envelope::make("x", ""))).size();
  return frame::Envelope::make("x", std::string(size - overhead, 'a'));
}

TEST(Codec, HelloFrameBytes) {
  SocketPair s;
  ASSERT_TRUE(transport::send_hello(s.a.get(), frame::Role::Brain));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  // 0x55 is 85, so the whole frame is 4 + 85 = 89 bytes, the number taken below.
  ASSERT_EQ(body.size(), 0x55u);
  EXPECT_EQ(take(s.b.get(), 89), std::string("\0\0\0\x55", 4) + body);
}

TEST(Codec, TheLargestInputFitsInOneFrame) {
  // Makes the encoded message as long as its fields allow: both integers have 20 digits, false is
  // a letter longer than true, and base64 turns every 3 input bytes into 4 characters. Raising
  // kMaxInputBytes without regard to this growth would make legal input impossible to send.
  const msg::InputReq widest{UINT64_MAX,
                             platform::base64::encode(std::string(msg::kMaxInputBytes, '\xff')),
                             UINT64_MAX, false};
  auto frame = encode_frame(msg::envelope_of(msg::kind::input, widest));
  ASSERT_TRUE(frame) << frame.error().to_string();
  // The limit counts the body alone, so the encoded frame may be four bytes longer.
  EXPECT_LE(frame->size(), MAX_FRAME_LEN + 4u);
}

TEST(Codec, ReadsEnvelopesFromBodies) {
  // An empty error marks a row that must be read; otherwise kind, payload and version are ignored.
  struct Row {
    std::string body;
    std::string kind, payload;  // when read
    std::uint32_t version = 1;
    std::string error = {};  // when refused (invalid data)
  };
  // A repeated protocol_version, kind or payload is refused, while unknown keys such as x may
  // repeat and are dropped. Inside the payload a repeated key keeps its last value: a is 1, then
  // 3, and reads as 3. An absent payload becomes null, and version 7 is passed through, so judging
  // the version is left to the caller.
  const Row rows[] = {
      {R"({"protocol_version":1,"kind":"spawn"})", "spawn", "null"},
      {" \n{\"protocol_version\":7,\"kind\":\"kill\",\"payload\":{\"session_id\":1}}\t ", "kill",
       R"({"session_id":1})", 7},
      {R"({"kind":"k","x":{"deep":[1]},"payload":{"a":1,"b":2,"a":3},"protocol_version":1,"x":0})",
       "k", R"({"a":3,"b":2})"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "", "", 1, "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})", "", "", 1,
       "duplicate field `payload`"},
      {R"({"protocol_version":1,"protocol_version":1,"kind":"a"})", "", "", 1,
       "duplicate field `protocol_version`"},
      {R"({"protocol_version":1})", "", "", 1, "missing field `kind`"},
      {R"({"kind":"a"})", "", "", 1, "missing field `protocol_version`"},
      {R"({"protocol_version":-1,"kind":"a"})", "", "", 1,
       "invalid value: integer `-1`, expected u32"},
      {"", "", "", 1, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& row : rows) {
    SocketPair s;
    put(s.a.get(), with_length(row.body));
    auto r = read_frame(s.b.get());
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.body << ": " << r.error().message;
      EXPECT_EQ(r->kind, row.kind);
      EXPECT_EQ(r->protocol_version, row.version);
      EXPECT_EQ(json::dump_compact(r->payload), row.payload);
    } else {
      ASSERT_FALSE(r) << row.body;
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, row.error) << row.body;
    }
  }
}

TEST(Codec, RefusesMalformedBodiesAsInvalidData) {
  // The envelope object is itself one level, so 126 arrays make a depth of 127, which is accepted,
  // and 127 arrays make 128, which is refused.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  const std::string deep_bad = std::string(127, '[') + std::string(127, ']');
  struct Row {
    std::string body;
    bool ok;
  };
  // The last row shows that an envelope may also come as an array, with its fields by position and
  // the payload left off.
  const Row rows[] = {
      {R"({"protocol_version":1,"kind":"a","payload":)" + deep_ok + "}", true},
      {R"({"protocol_version":1,"kind":"a","payload":)" + deep_bad + "}", false},
      {R"({"protocol_version":1,"kind":"a"} {})", false},
      {"{\"protocol_version\":1,\"kind\":\"\xff\"}", false},
      {"[1,\"a\"]", true},
  };
  for (const auto& row : rows) {
    SocketPair s;
    put(s.a.get(), with_length(row.body));
    auto r = read_frame(s.b.get());
    EXPECT_EQ(r.has_value(), row.ok) << row.body.substr(0, 60);
    if (!r) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
  }
  // The envelope takes 33 columns and the blank after it is skipped as whitespace, so the error
  // points at the second brace in column 35.
  SocketPair s;
  put(s.a.get(), with_length(R"({"protocol_version":1,"kind":"a"} {})"));
  auto r = read_frame(s.b.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("trailing characters at line 1 column 35"))
      << r.error().message;
}

// The reader stops at nothing but the declared length: a NUL byte after the
// envelope is trailing data, also where a length longer than its body has
// taken in the next frame's length, which begins with zero bytes.
TEST(Codec, ANulByteAfterTheEnvelopeIsTrailingData) {
  const std::string envelope = R"({"protocol_version":1,"kind":"a"})";
  const std::string second = with_length(R"({"protocol_version":1,"kind":"b"})");
  // The explicit lengths keep the NUL bytes, at which a plain C string would end. Each body starts
  // with the 33-byte envelope, which puts the NUL in column 34.
  const std::string bodies[] = {
      envelope + std::string("\0garbage", 8),
      envelope + std::string("\0", 1) + envelope,
      envelope + second,
  };
  for (const auto& body : bodies) {
    SocketPair s;
    // A well-formed frame follows each bad body, so the refusal can't come from a stream that ran
    // short.
    put(s.a.get(), with_length(body) + second);
    auto r = read_frame(s.b.get());
    ASSERT_FALSE(r) << r->kind;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "trailing characters at line 1 column 34");
  }
}

// A peer that declares a large body and sends one byte of it makes the reader
// hold little more than that byte, not the declared 16 MiB.
TEST(Codec, TheBodyGrowsAsItsBytesArrive) {
  SocketPair s;
  // Taken before the reader starts, so that everything its read allocates counts against the
  // allowance.
  const std::size_t before = testkit::resident_bytes();
  std::thread reader([&] {
    auto r = read_frame(s.b.get());
    EXPECT_FALSE(r);
  });
  // Declares 0x01000000 bytes, the largest length the reader accepts; one more would be refused
  // before any body was awaited.
  put(s.a.get(), std::string("\x01\x00\x00\x00{", 5));
  // The reader has taken the byte and waits for the rest.
  ASSERT_TRUE(testkit::eventually([&] {
    // Peeking leaves the bytes for the reader, and the call fails only once the queue is empty, as
    // the other end is still open. Measuring earlier could miss what the reader allocates on
    // seeing the length.
    char byte = 0;
    return ::recv(s.b.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
  }));
  EXPECT_LT(testkit::resident_bytes(), before + (4u << 20));
  // Ends the stream, which makes the waiting read fail; without this the join would hang.
  s.a.reset();
  reader.join();
}

TEST(Codec, AFrameNotWholeByTheDeadlineTimesOut) {
  SocketPair s;
  // Declares 0x22 = 34 bytes but delivers one, so the read can end only by the deadline.
  put(s.a.get(), std::string("\x00\x00\x00\x22{", 5));
  const auto deadline = platform::fd_io::Clock::now() + std::chrono::milliseconds(50);
  auto r = read_frame(s.b.get(), {.deadline = deadline});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  // The read must not give up early either.
  EXPECT_GE(platform::fd_io::Clock::now(), deadline);
}

TEST(Codec, ALengthAboveTheReadersLimitIsRefusedUnread) {
  SocketPair s;
  // The length is 0x00010001 = 65537, one above the limit. The text is a separate literal because
  // the b of body is a hex digit and would otherwise become part of the escape before it.
  put(s.a.get(), std::string("\x00\x01\x00\x01", 4) + "body");
  auto r = read_frame(s.b.get(), {.max_len = 65536});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame too large: 65537 bytes");
  // These four bytes are still queued, so the reader consumed nothing beyond the length.
  EXPECT_EQ(take(s.b.get(), 4), "body");
}

TEST(Codec, ABufferedFrameIsTakenWholeAndATooLongOneAsSoonAsItsLengthCame) {
  const std::string frame = with_length(R"({"protocol_version":1,"kind":"a"})");
  // Stops before the length, inside it, and one byte short of the end. All three are successes
  // holding no frame, which tells the caller to gather more bytes, not to drop the stream.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, frame.size() - 1}) {
    auto none = buffered_frame(std::string_view(frame).substr(0, cut));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << cut;
  }
  // Two bytes of a following frame are in the buffer too. The reported size covers prefix and
  // body, 4 + 33 = 37, and so tells where the next frame starts.
  auto whole = buffered_frame(frame + frame.substr(0, 2), 64);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->envelope.kind, "a");
  EXPECT_EQ((*whole)->size, frame.size());

  // 0x41 is 65, one over the limit of 64, and is refused though no body byte has come. Waiting for
  // the body would mean buffering a frame that can't be accepted.
  auto refused = buffered_frame(std::string("\x00\x00\x00\x41", 4), 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "frame too large: 65 bytes");
  auto bad = buffered_frame(with_length("{]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
}

TEST(Codec, EndOfStreamAnywhereIsUnexpectedEof) {
  const std::string frame = with_length(R"({"protocol_version":1,"kind":"a"})");
  // Nothing at all, half a length, and a whole length with six bytes of body.
  const std::string cuts[] = {"", frame.substr(0, 2), frame.substr(0, 10)};
  for (const auto& sent : cuts) {
    SocketPair s;
    put(s.a.get(), sent);
    // Bytes already sent stay readable after the close; the reader meets the end of the stream
    // behind them.
    s.a.reset();
    auto r = read_frame(s.b.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof) << sent.size();
  }
  // A clean end between two frames is no different.
  SocketPair s;
  put(s.a.get(), frame);
  s.a.reset();
  ASSERT_TRUE(read_frame(s.b.get()));
  auto r = read_frame(s.b.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(Codec, LargestFrameRoundTripsAndOneMoreIsRefusedOnBothSides) {
  SocketPair s;
  const frame::Envelope big = envelope_of_size(MAX_FRAME_LEN);
  // The frame is far larger than a socket buffer, so the write blocks until the reader drains it;
  // on one thread this would deadlock.
  std::thread writer([&] { EXPECT_TRUE(write_frame(s.a.get(), big)); });
  auto r = read_frame(s.b.get());
  writer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->payload, big.payload);

  // Over-long on write: refused, nothing written, the stream still usable.
  auto w = write_frame(s.a.get(), envelope_of_size(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(w.error().message, "frame too large: 16777217 bytes");
  // Had any byte of the refused frame gone out, the next read would take it for part of a length
  // and this frame would be lost.
  ASSERT_TRUE(write_frame(s.a.get(), frame::Envelope::make("after", nullptr)));
  auto after = read_frame(s.b.get());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, "after");

  // Over-long on read: refused from the length alone; the body stays unread.
  put(s.a.get(), std::string("\x01\x00\x00\x01", 4) + "body");
  auto refused = read_frame(s.b.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(take(s.b.get(), 4), "body");
}

TEST(Codec, WritersSharingALockNeverInterleave) {
  SocketPair s;
  constexpr int kWriters = 4;
  constexpr int kFrames = 200;
  std::mutex writer_lock;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes w while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        // Bodies of different sizes, some above a socket buffer, so writes are short.
        json::Value payload = {{"w", w}, {"i", i}, {"pad", std::string((i % 7) * 40000, 'p')}};
        // Must be held for the whole write_frame call: a frame sent in several partial writes
        // could otherwise have another thread's bytes land in its middle, and the reader would
        // lose every frame boundary after that.
        std::lock_guard lock(writer_lock);
        ASSERT_TRUE(write_frame(s.a.get(), frame::Envelope::make("f", payload)));
      }
    });
  }
  // Holds the frame number expected next from each writer. Writers may overtake one another, but
  // the frames of one writer must arrive in the order it wrote them.
  std::array<int, kWriters> next{};
  for (int n = 0; n < kWriters * kFrames; ++n) {
    auto r = read_frame(s.b.get());
    ASSERT_TRUE(r) << r.error().message;
    const int w = r->payload["w"].get<int>();
    // The increment moves next[w] on, hence the minus one in the padding check below. Frame 6
    // carries 6 * 40000 = 240000 bytes and frame 7 carries none.
    EXPECT_EQ(r->payload["i"].get<int>(), next[w]++);
    EXPECT_EQ(r->payload["pad"].get<std::string>().size(),
              static_cast<std::size_t>((next[w] - 1) % 7) * 40000);
  }
  for (auto& t : writers) t.join();
}

TEST(Codec, WorksOverAPipe) {
  // Socket-only calls such as send and recv fail on a pipe, so this holds the codec to I/O that
  // works on either kind of descriptor.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  ASSERT_TRUE(write_frame(wr.get(), frame::Envelope::make("ping", nullptr)));
  auto r = read_frame(rd.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "ping");
}

TEST(Codec, WriteToAClosedPeerIsAnErrorNotASignal) {
  SocketPair s;
  // Writing to a socket whose peer is gone raises SIGPIPE by default, which would end the whole
  // test process instead of returning an error.
  s.b.reset();
  auto w = write_frame(s.a.get(), frame::Envelope::make("x", nullptr));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("os error"), std::string::npos);
}

}  // namespace
}  // namespace mox::wire::codec
