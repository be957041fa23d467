/*
 * Pins the exact JSON text that message payloads and whole envelopes are written as. A value is
 * turned into JSON by record::to_json, dumped without spaces by written() and compared as one
 * string, so a renamed, reordered, added or dropped field fails a test. The envelope builders are
 * checked the same way, with the protocol version and kind around the payload. The last two tests
 * cover a payload that cannot be written and the text for an unknown kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "mox/wire/msg.hpp"

// Golden compact JSON of every written payload and of every envelope builder.
namespace mox::wire::msg {
// A payload whose writer fails, as no catalogue payload can.
struct Unwritable {
  static constexpr std::string_view record_name = "Unwritable";
};
}  // namespace mox::wire::msg

// Stands at global scope because a specialization must be declared in a namespace that encloses
// the template, and mox::wire::msg does not enclose mox::record. It must also come before the
// first use that would instantiate Codec for this type.
template <>
struct mox::record::Codec<mox::wire::msg::Unwritable> {
  static json::Value write(const mox::wire::msg::Unwritable&) {
    // A number is asked for its string, which it cannot give, so no Value comes back. The name
    // json is found through mox::record, the namespace of Codec, and does not need the alias made
    // below.
    return json::Value(1).get<std::string>();
  }
};

namespace mox::wire::msg {
namespace {

namespace json = record::json;

template <class T>
std::string written(const T& value) {
  return json::dump_compact(record::to_json(value));
}

std::string written(const frame::Envelope& e) { return json::dump_compact(record::to_json(e)); }

// Borrows the characters without copying them, so the text must outlive the span, as the string
// literals passed below do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(MsgWrite, SessionControl) {
  SpawnReq minimal;
  minimal.program = "sh";
  minimal.rows = 24;
  minimal.cols = 80;
  // Unset cwd, env, translation_binary and raw_input leave no key behind, while empty args and an
  // empty endpoint are still written.
  EXPECT_EQ(written(minimal), R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})");

  SpawnReq full = minimal;
  full.args = {"-c", "echo \"hi\""};
  full.endpoint = "ada";
  full.cwd = "/w";
  // Given in the order b, B, a and expected as B, a, b: keys come out in byte order, where B
  // (0x42) sorts before a (0x61).
  full.env = {{"b", "1"}, {"B", "2"}, {"a", "3"}};
  full.translation_binary = "/bin/tr";
  full.raw_input = true;
  EXPECT_EQ(
      written(full),
      R"({"program":"sh","args":["-c","echo \"hi\""],"rows":24,"cols":80,"endpoint":"ada","cwd":"/w",)"
      R"("env":{"B":"2","a":"3","b":"1"},"translation_binary":"/bin/tr","raw_input":true})");

  // A missing pid is written as null and keeps its key, unlike the missing op_id of InputReq
  // below, whose key is left out.
  EXPECT_EQ(written(Spawned{4, std::nullopt}), R"({"session_id":4,"pid":null})");
  EXPECT_EQ(written(Spawned{4, 123}), R"({"session_id":4,"pid":123})");
  EXPECT_EQ(written(InputReq{1, "aGk=", std::nullopt, true}),
            R"({"session_id":1,"data_b64":"aGk=","ack":true})");
  EXPECT_EQ(written(InputReq{1, "aGk=", 7, false}),
            R"({"session_id":1,"data_b64":"aGk=","op_id":7,"ack":false})");
  EXPECT_EQ(written(AppliedEvent{1, 7, false}),
            R"({"session_id":1,"op_id":7,"applied_now":false})");
  EXPECT_EQ(written(ResizeReq{1, 24, 80}), R"({"session_id":1,"rows":24,"cols":80})");
  EXPECT_EQ(written(KillReq{3}), R"({"session_id":3})");
  EXPECT_EQ(written(UnsubscribeReq{3}), R"({"session_id":3})");
  EXPECT_EQ(written(EndpointInputReq{"ada", "aGk="}), R"({"endpoint":"ada","data_b64":"aGk="})");
  EXPECT_EQ(written(EndpointInjected{"ada", false}), R"({"endpoint":"ada","delivered":false})");
  EXPECT_EQ(written(BrainRestarted{true}), R"({"honored":true})");
  // In the raw string, \n is a backslash and an n: the real newline of the message must come out
  // escaped.
  EXPECT_EQ(written(ErrorEvent{"bad\nthing"}), R"({"message":"bad\nthing"})");
}

TEST(MsgWrite, SubscriptionsAndListing) {
  EXPECT_EQ(written(SubscribeReq{3, 0, net::AttachIntent::Control, std::nullopt}),
            R"({"session_id":3,"from_seq":0,"intent":"control"})");
  EXPECT_EQ(written(SubscribeReq{3, 9, net::AttachIntent::Take, "me"}),
            R"({"session_id":3,"from_seq":9,"intent":"take","by":"me"})");
  EXPECT_EQ(written(SubscribeReq{3, 9, net::AttachIntent::Viewer, std::nullopt}),
            R"({"session_id":3,"from_seq":9,"intent":"viewer"})");
  EXPECT_EQ(written(SubscribedReply{1, SubscribeOutcome::controller()}),
            R"({"session_id":1,"role":"controller"})");
  EXPECT_EQ(written(SubscribedReply{1, SubscribeOutcome::viewer()}),
            R"({"session_id":1,"role":"viewer"})");
  // The text given to busy_controlled comes out under "by", here a reason and not a name. The
  // other three outcomes write no "by" at all.
  EXPECT_EQ(written(SubscribedReply{1, SubscribeOutcome::busy_controlled("viewer cap reached")}),
            R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})");
  EXPECT_EQ(written(SubscribedReply{1, SubscribeOutcome::took_control()}),
            R"({"session_id":1,"role":"took_control"})");
  EXPECT_EQ(written(DisplacedEvent{1, "b"}), R"({"session_id":1,"by":"b"})");
  EXPECT_EQ(written(ViewerEvictedEvent{1}), R"({"session_id":1})");
  EXPECT_EQ(written(SessionsReply{}), R"({"sessions":[]})");
  // An empty endpoint and a missing controller both keep their keys, as "" and null, so the rows
  // of the list have the same shape.
  EXPECT_EQ(written(SessionsReply{
                {SessionInfo{1, "", 0, std::nullopt}, SessionInfo{2, "ada", 5, "brain"}}}),
            R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null},)"
            R"({"session_id":2,"endpoint":"ada","resume_seq":5,"controller_by":"brain"}]})");
}

TEST(MsgWrite, SessionOutput) {
  EXPECT_EQ(written(OutputEvent{1, 2, "aGk="}), R"({"session_id":1,"seq":2,"data_b64":"aGk="})");
  EXPECT_EQ(written(SizeEvent{1, 24, 80}), R"({"session_id":1,"rows":24,"cols":80})");
  // No exit code is null, which a reader can tell from the code 0 and from a negative code.
  EXPECT_EQ(written(ExitEvent{1, std::nullopt}), R"({"session_id":1,"code":null})");
  EXPECT_EQ(written(ExitEvent{1, 0}), R"({"session_id":1,"code":0})");
  EXPECT_EQ(written(ExitEvent{1, -1}), R"({"session_id":1,"code":-1})");
}

TEST(MsgWrite, Network) {
  // Both forms of absence meet here: the missing op_id drops its key, while the null remote_addr
  // stays.
  EXPECT_EQ(written(NetDialed{5, "ab", std::nullopt, true, nullptr}),
            R"({"conn_id":5,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  // The address is embedded as JSON, not as quoted text, and its keys keep their order: "id" stays
  // before "addrs", which sorting would reverse.
  EXPECT_EQ(
      written(NetDialed{5, "ab", 9, false, json::parse(R"({"id":"ab","addrs":[]})").value()}),
      R"({"conn_id":5,"remote_id_hex":"ab","op_id":9,"applied_now":false,"remote_addr":{"id":"ab","addrs":[]}})");
  EXPECT_EQ(written(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})");
  // An empty address object is written as {}, distinct from the null of the default reply above.
  EXPECT_EQ(written(NetStatusReply{true, "ff", json::Value::object(), 2}),
            R"({"enabled":true,"node_id_hex":"ff","addr":{},"conn_count":2})");
  EXPECT_EQ(written(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"}),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
  EXPECT_EQ(written(PairJoinReply{false, "rate-limited", 30, "d"}),
            R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})");
  EXPECT_EQ(written(NetStreamOpened{1, 2, std::nullopt, true}),
            R"({"stream_id":1,"conn_id":2,"applied_now":true})");
  EXPECT_EQ(written(NetStreamOpened{1, 2, 3, false}),
            R"({"stream_id":1,"conn_id":2,"op_id":3,"applied_now":false})");
  EXPECT_EQ(written(NetSent{1, 3, true}), R"({"stream_id":1,"op_id":3,"applied_now":true})");
  EXPECT_EQ(written(NetStreamsReply{}), R"({"streams":[]})");
  EXPECT_EQ(
      written(NetStreamsReply{{NetStreamInfo{1, 2, "ab", 3, true, false}}}),
      R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,)"
      R"("initiated_locally":false}]})");
  EXPECT_EQ(written(NetStreamData{1, 0, ""}), R"({"stream_id":1,"seq":0,"data_b64":""})");
  EXPECT_EQ(written(NetStreamEof{1, 0}), R"({"stream_id":1,"next_seq":0})");
  EXPECT_EQ(written(NetPresenceEvent{4, "connected", 2, "ab"}),
            R"({"seq":4,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})");
}

TEST(MsgWrite, HubsEnvelopeAndHello) {
  // Both clear requests have the same JSON, so the payload alone does not tell a reader which one
  // it holds.
  EXPECT_EQ(written(DriveClearReq{"ada", "s1"}), R"({"owner":"ada","shell_id":"s1"})");
  EXPECT_EQ(written(TunnelClearReq{"ada", "s1"}), R"({"owner":"ada","shell_id":"s1"})");
  EXPECT_EQ(written(frame::Hello::make(frame::Role::Brain)),
            R"({"protocol_version":1,"role":"brain"})");
  EXPECT_EQ(written(frame::Envelope::make("sessions", nullptr)),
            R"({"protocol_version":1,"kind":"sessions","payload":null})");
}

TEST(MsgWrite, Builders) {
  struct Row {
    frame::Envelope envelope;
    std::string_view json;
  };
  // Kinds are pinned as spelled, with an underscore in viewer_evicted but hyphens in net-dialed
  // and endpoint-injected. Raw bytes go in and base64 comes out: "hi" is 0x68 0x69, whose six-bit
  // groups 26, 6 and 36 give "aGk=", and the single byte "h" gives "aA==" with two pads.
  const Row rows[] = {
      {build_size_envelope(1, 24, 80),
       R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":24,"cols":80}})"},
      {build_output_envelope(1, 7, bytes("hi")),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":7,"data_b64":"aGk="}})"},
      {build_applied_envelope(1, 2, true),
       R"({"protocol_version":1,"kind":"applied","payload":{"session_id":1,"op_id":2,"applied_now":true}})"},
      {build_viewer_evicted_envelope(3),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":3}})"},
      {build_displaced_envelope(3, "b"),
       R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":3,"by":"b"}})"},
      {build_net_dialed_envelope(5, "ab", std::nullopt, true, nullptr),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":5,"remote_id_hex":"ab","applied_now":true,)"
       R"("remote_addr":null}})"},
      {build_subscribed_envelope(2, SubscribeOutcome::busy_controlled("x")),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":2,"role":"busy_controlled","by":"x"}})"},
      {build_net_stream_eof_envelope(4, 0),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":0}})"},
      {build_net_stream_data_envelope(4, 1, bytes("h")),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":1,"data_b64":"aA=="}})"},
      {build_endpoint_injected_envelope("ada", true),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ada","delivered":true}})"},
      {build_net_presence_envelope(NetPresenceEvent{9, "disconnected", 2, "ab"}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":9,"kind":"disconnected","conn_id":2,)"
       R"("remote_id_hex":"ab"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(written(row.envelope), row.json);
}

// The statement runs in a child process, which must die with text on stderr that matches the
// pattern. GoogleTest runs suites whose names end in DeathTest before the others, so that the fork
// happens before other tests can leave threads behind.
TEST(MsgWriteDeathTest, AFailingWriteIsABrokenInvariant) {
  EXPECT_DEATH(envelope_of("x", Unwritable{}), "Unwritable serializes");
}

TEST(MsgKinds, UnknownKindIsQuoted) {
  EXPECT_EQ(kind::unknown_kind_message("Spawn"), R"(unknown command kind "Spawn")");
  EXPECT_EQ(kind::unknown_kind_message("spawn "), R"(unknown command kind "spawn ")");
  EXPECT_EQ(kind::unknown_kind_message("a\"b\\\x01"), R"(unknown command kind "a\"b\\\u{1}")");
}

}  // namespace
}  // namespace mox::wire::msg
