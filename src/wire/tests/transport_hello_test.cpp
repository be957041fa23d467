/*
 * Runs the hello exchange over a connected socket pair, one end writing and the other accepting.
 * The accepting side is tested for which hellos it takes, which fault it reports first when there
 * are several, and how it ends when the frame is missing, too large or late. Hello::check is also
 * tested alone, without a socket.
 */
#include "mox/wire/transport_hello.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "mox/platform/unique_fd.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/wire/codec.hpp"

namespace mox::wire::transport {
namespace {

using frame::Role;
using platform::IoErrorKind;
using platform::UniqueFd;
namespace json = record::json;

using testkit::SocketPair;

TEST(TransportHello, SentHelloIsAccepted) {
  SocketPair s;
  // One thread can do both sides in turn because the small frame waits in the socket's buffer
  // until it is read.
  ASSERT_TRUE(send_hello(s.a.get(), Role::Brain));
  auto hello = accept_hello(s.b.get(), Role::Brain);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->protocol_version, 1u);
  EXPECT_EQ(hello->role, Role::Brain);
}

TEST(TransportHello, AcceptChecksKindPayloadVersionAndRole) {
  struct Row {
    std::string kind;
    std::string payload;  // JSON text
    std::string error;    // empty: accepted
  };
  // The accepted rows show that a newer version passes, an unknown field is ignored and the last
  // of two "role" keys wins. The others fix the order of the checks: version 0 with the wrong role
  // reports the version, and a wrong kind is reported even when the payload is null.
  const Row rows[] = {
      {"hello", R"({"protocol_version":2,"role":"brain"})", ""},
      {"hello", R"({"protocol_version":1,"role":"brain","extra":[1]})", ""},
      {"hello", R"({"protocol_version":1,"role":"broker","role":"brain"})", ""},
      {"hello", R"({"protocol_version":0,"role":"brain"})",
       "peer protocol version 0 below minimum supported 1"},
      {"hello", R"({"protocol_version":0,"role":"broker"})",
       "peer protocol version 0 below minimum supported 1"},
      {"hello", R"({"protocol_version":1,"role":"broker"})",
       "expected peer role Brain, got Broker"},
      {"hello", R"({"protocol_version":1,"role":"Brain"})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {"hello", R"({"protocol_version":1,"role":7})",
       "invalid type: integer `7`, expected string or map"},
      {"hello", R"({"protocol_version":1})", "missing field `role`"},
      {"hello", R"({"role":"brain"})", "missing field `protocol_version`"},
      {"hello", "null", "invalid type: null, expected struct Hello"},
      {"spawn", R"({"protocol_version":1,"role":"brain"})",
       R"(expected hello frame, got kind "spawn")"},
      {"Hello", "null", R"(expected hello frame, got kind "Hello")"},
      {"he\"l\\lo\n", "null", R"(expected hello frame, got kind "he\"l\\lo\n")"},
  };
  for (const auto& row : rows) {
    SocketPair s;
    // Written as a bare envelope because send_hello can only produce a well-formed hello of the
    // current version.
    ASSERT_TRUE(codec::write_frame(
        s.a.get(), frame::Envelope::make(row.kind, json::parse(row.payload).value())));
    auto hello = accept_hello(s.b.get(), Role::Brain);
    if (row.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a hello.
      EXPECT_TRUE(hello) << row.payload << ": " << hello.error().message;
    } else {
      ASSERT_FALSE(hello) << row.payload;
      EXPECT_EQ(hello.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(hello.error().message, row.error);
    }
  }
}

TEST(TransportHello, FrameErrorsComeBackUnchanged) {
  SocketPair s;
  // Closing the sending end before any byte makes the read meet the end of the stream.
  s.a.reset();
  auto hello = accept_hello(s.b.get(), Role::Brain);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, IoErrorKind::UnexpectedEof);
}

// A hello is small and comes at once: a larger first frame is refused from its
// length, and one that does not come whole in time is given up.
TEST(TransportHello, AHelloIsBoundInSizeAndTime) {
  SocketPair big;
  // A big-endian length of 0x00010001, which is 65537, with no body after it. The explicit size 4
  // keeps the zero bytes, at which a plain C string would end.
  const std::string length = std::string("\x00\x01\x00\x01", 4);
  ASSERT_EQ(::send(big.a.get(), length.data(), length.size(), 0), 4);
  auto refused = accept_hello(big.b.get(), Role::Brain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "frame too large: 65537 bytes");

  SocketPair slow;
  // Announces 0x55, or 85, bytes and sends one. The sending end stays open, so the read can end
  // only by its deadline.
  const std::string part = std::string("\x00\x00\x00\x55{", 5);
  ASSERT_EQ(::send(slow.a.get(), part.data(), part.size(), 0), 5);
  auto late = accept_hello(slow.b.get(), Role::Brain,
                           platform::fd_io::Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoErrorKind::TimedOut);
}

TEST(HelloCheck, VersionBeforeRole) {
  frame::Hello hello{0, Role::Broker};
  auto r = hello.check(Role::Brain);
  ASSERT_FALSE(r);
  using Incompatible = frame::HandshakeError::IncompatibleVersion;
  EXPECT_EQ(r.error().kind,
            frame::HandshakeError::Kind(Incompatible{.peer = 0, .min_supported = 1}));
  hello.protocol_version = 1;
  r = hello.check(Role::Brain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "expected peer role Brain, got Broker");
  EXPECT_TRUE(hello.check(Role::Broker));
}

}  // namespace
}  // namespace mox::wire::transport
