/*
 * Pins what each message type accepts and the exact wording of each refusal. A row pairs a JSON
 * text with an instance of reread for one type; check runs it and compares the resulting string.
 * Reading and writing are thus tested together, and defaults, dropped keys and omitted fields all
 * show in the text that comes back. The same rules recur from type to type: unknown keys are
 * ignored, fields may also be given by position in an array, and a missing field is an error
 * unless it has a default or may be absent.
 */
#include <gtest/gtest.h>

#include <string>

#include "mox/wire/msg.hpp"

// Payloads are read from the envelope's payload value, where a repeated key
// has already been folded to its last value. Each row reads a JSON text as one
// type and shows either the value, written back as compact JSON, or the
// reader's message.
namespace mox::wire::msg {
namespace {

namespace json = record::json;

// Runs the text through parse, read and to_json, and folds success and failure into one string, so
// that a table needs a single expected column. The result is rarely the input verbatim: fields
// come out in the type's own order, with defaults filled in.
template <class T>
std::string reread(std::string_view text) {
  auto value = json::parse(text);
  // The prefix keeps a mistyped row apart from a refusal by the type's reader, since both end up
  // as plain text.
  if (!value) return "parse: " + value.error().message;
  auto r = record::read<T>(*value);
  if (!r) return r.error().message;
  return json::dump_compact(record::to_json(*r));
}

using Reader = std::string (*)(std::string_view);

// A plain function pointer lets rows for different message types share one table, because every
// instance of reread has the same signature.
struct Row {
  Reader read;
  // The views refer to string literals, which outlive the table.
  std::string_view text;
  std::string_view result;
};

// EXPECT lets the remaining rows run after a mismatch. A failure is reported at the line in here,
// not at the row, so the row's text is printed to find it by.
void check(const Row* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(rows[i].read(rows[i].text), rows[i].result) << rows[i].text;
}

// In the array form, a length error for too few elements names the position of the first required
// field that got no value, not the number of elements sent. For ["sh"] the program is at 0, args
// at 1 falls back to its default, and rows at 2 has none, so the message says length 2 though one
// element came. Too many elements are reported by their real count: ten values for the nine fields
// of SpawnReq give length 10.
TEST(MsgRead, SessionControl) {
  // A default covers an absent field, not a null one: args, env, endpoint and ack refuse null,
  // while cwd, op_id and pid take it as no value. On writing, an unset cwd or op_id is left out
  // but an unset pid is written as null. Integers must fit their width, so 65535 is read and 65536
  // refused, and 24.0 is refused as a floating point number even though it is whole. A wrong value
  // is reported ahead of a missing field: {"rows":"x"} complains of the string, not of the absent
  // program. The env keys come back sorted by byte, B before a.
  const Row rows[] = {
      // SpawnReq: defaults, nulls, widths, positions.
      {reread<SpawnReq>, R"({"program":"sh","rows":24,"cols":80})",
       R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
      {reread<SpawnReq>,
       R"({"program":"sh","rows":65535,"cols":0,"cwd":null,"translation_binary":null,"x":1})",
       R"({"program":"sh","args":[],"rows":65535,"cols":0,"endpoint":""})"},
      {reread<SpawnReq>,
       R"({"cols":80,"env":{"b":"1","B":"2","a":"3"},"rows":1,"program":"p","cwd":"/w"})",
       R"({"program":"p","args":[],"rows":1,"cols":80,"endpoint":"","cwd":"/w","env":{"B":"2","a":"3","b":"1"}})"},
      {reread<SpawnReq>, R"(["sh",["-c","x"],24,80])",
       R"({"program":"sh","args":["-c","x"],"rows":24,"cols":80,"endpoint":""})"},
      {reread<SpawnReq>, R"({"cols":80})", "missing field `program`"},
      {reread<SpawnReq>, R"({"program":"sh","rows":24})", "missing field `cols`"},
      {reread<SpawnReq>, R"({"rows":"x"})", R"(invalid type: string "x", expected u16)"},
      {reread<SpawnReq>, R"({"program":"sh","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {reread<SpawnReq>, R"({"program":"sh","rows":-1,"cols":80})",
       "invalid value: integer `-1`, expected u16"},
      {reread<SpawnReq>, R"({"program":"sh","rows":24.0,"cols":80})",
       "invalid type: floating point `24.0`, expected u16"},
      {reread<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"args":null})",
       "invalid type: null, expected a sequence"},
      {reread<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":null})",
       "invalid type: null, expected a map"},
      {reread<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"endpoint":null})",
       "invalid type: null, expected a string"},
      {reread<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {reread<SpawnReq>, R"(["sh"])", "invalid length 2, expected struct SpawnReq with 9 elements"},
      {reread<SpawnReq>, "[]", "invalid length 0, expected struct SpawnReq with 9 elements"},
      {reread<SpawnReq>, R"(["sh",[],1,1,"",null,{},null,false,0])",
       "invalid length 10, expected fewer elements in array"},
      {reread<SpawnReq>, "null", "invalid type: null, expected struct SpawnReq"},
      // Spawned
      {reread<Spawned>, R"({"session_id":1})", R"({"session_id":1,"pid":null})"},
      {reread<Spawned>, R"({"session_id":1,"pid":null})", R"({"session_id":1,"pid":null})"},
      {reread<Spawned>, R"([1,4294967295])", R"({"session_id":1,"pid":4294967295})"},
      {reread<Spawned>, R"({"session_id":1,"pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {reread<Spawned>, "[]", "invalid length 0, expected struct Spawned with 2 elements"},
      // InputReq
      {reread<InputReq>, R"({"session_id":1,"data_b64":"aGk="})",
       R"({"session_id":1,"data_b64":"aGk=","ack":true})"},
      {reread<InputReq>, R"([1,"aGk=",null])", R"({"session_id":1,"data_b64":"aGk=","ack":true})"},
      {reread<InputReq>, R"({"session_id":1,"data_b64":"","op_id":9,"ack":false})",
       R"({"session_id":1,"data_b64":"","op_id":9,"ack":false})"},
      {reread<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
       "invalid type: null, expected a boolean"},
      {reread<InputReq>, R"({"session_id":1})", "missing field `data_b64`"},
      {reread<InputReq>, "[1]", "invalid length 1, expected struct InputReq with 4 elements"},
      // AppliedEvent
      {reread<AppliedEvent>, R"({"session_id":1,"op_id":2})",
       R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {reread<AppliedEvent>, R"({"session_id":1,"applied_now":true})", "missing field `op_id`"},
      {reread<AppliedEvent>, "[1]",
       "invalid length 1, expected struct AppliedEvent with 3 elements"},
      // ResizeReq
      {reread<ResizeReq>, R"({"session_id":1,"rows":70000,"cols":1})",
       "invalid value: integer `70000`, expected u16"},
      {reread<ResizeReq>, "[7,24]", "invalid length 2, expected struct ResizeReq with 3 elements"},
      {reread<ResizeReq>, "[7,24,80]", R"({"session_id":7,"rows":24,"cols":80})"},
      // KillReq
      {reread<KillReq>, R"({"session_id":5})", R"({"session_id":5})"},
      {reread<KillReq>, R"({"session_id":3,"other":{"x":[]}})", R"({"session_id":3})"},
      {reread<KillReq>, R"({"session_id":1,"session_id":2})", R"({"session_id":2})"},
      {reread<KillReq>, "[5]", R"({"session_id":5})"},
      {reread<KillReq>, R"({"Session_id":3})", "missing field `session_id`"},
      {reread<KillReq>, "{}", "missing field `session_id`"},
      {reread<KillReq>, R"({"session_id":"5"})", R"(invalid type: string "5", expected u64)"},
      {reread<KillReq>, R"({"session_id":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {reread<KillReq>, R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {reread<KillReq>, R"("5")", R"(invalid type: string "5", expected struct KillReq)"},
      {reread<KillReq>, "5", "invalid type: integer `5`, expected struct KillReq"},
      {reread<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {reread<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {reread<KillReq>, "[1,2]", "invalid length 2, expected fewer elements in array"},
      // UnsubscribeReq, EndpointInputReq, ErrorEvent
      {reread<UnsubscribeReq>, "[]",
       "invalid length 0, expected struct UnsubscribeReq with 1 element"},
      {reread<EndpointInputReq>, R"({"endpoint":"a"})", "missing field `data_b64`"},
      {reread<EndpointInputReq>, "[]",
       "invalid length 0, expected struct EndpointInputReq with 2 elements"},
      {reread<ErrorEvent>, R"({"message":"m","code":1})", R"({"message":"m"})"},
      {reread<ErrorEvent>, "[]", "invalid length 0, expected struct ErrorEvent with 1 element"},
      {reread<ErrorEvent>, R"("m")", R"(invalid type: string "m", expected struct ErrorEvent)"},
  };
  // The count comes from the array itself, so rows can be added or removed freely.
  check(rows, std::size(rows));
}

// An absent intent means control, so a subscriber that only wants to watch has to say so. Adding a
// variant changes the list in the unknown variant message, which is part of the expected text
// here.
TEST(MsgRead, SubscriptionsAndListing) {
  // An intent is either a name or a map with one key, so {"take":null} is read as take and written
  // back in the short form. A map with no key or with two is refused, as are null and names in
  // another case. The one field of SessionsReply has a default, which is why an empty array is an
  // empty listing there and not a length error. An error inside a list element comes up unchanged:
  // for {"sessions":[{}]} the message names session_id without saying which element lacked it.
  const Row rows[] = {
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0})",
       R"({"session_id":3,"from_seq":0,"intent":"control"})"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0,"by":null})",
       R"({"session_id":3,"from_seq":0,"intent":"control"})"},
      {reread<SubscribeReq>, "[3,10]", R"({"session_id":3,"from_seq":10,"intent":"control"})"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":1,"intent":{"take":null},"by":"me"})",
       R"({"session_id":3,"from_seq":1,"intent":"take","by":"me"})"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":1,"intent":"viewer"})",
       R"({"session_id":3,"from_seq":1,"intent":"viewer"})"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0,"intent":"Control"})",
       "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {reread<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{"take":null,"viewer":null}})",
       "invalid value: map, expected map with a single key"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0,"intent":{}})",
       "invalid value: map, expected map with a single key"},
      {reread<SubscribeReq>, R"({"session_id":3,"from_seq":0,"intent":1})",
       "invalid type: integer `1`, expected string or map"},
      {reread<SubscribeReq>, R"({"session_id":3})", "missing field `from_seq`"},
      {reread<SubscribeReq>, "{}", "missing field `session_id`"},
      {reread<SubscribeReq>, "[3]",
       "invalid length 1, expected struct SubscribeReq with 4 elements"},
      {reread<SubscribeReq>, R"([3,10,"control",null,5])",
       "invalid length 5, expected fewer elements in array"},
      {reread<DisplacedEvent>, R"({"session_id":1})", "missing field `by`"},
      {reread<DisplacedEvent>, "[1]",
       "invalid length 1, expected struct DisplacedEvent with 2 elements"},
      {reread<ViewerEvictedEvent>, R"({"session_id":1,"zz":[1]})", R"({"session_id":1})"},
      {reread<ViewerEvictedEvent>, "[]",
       "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {reread<SessionInfo>, R"({"session_id":1})",
       R"({"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null})"},
      {reread<SessionInfo>, R"({"session_id":1,"controller_by":5})",
       "invalid type: integer `5`, expected a string"},
      {reread<SessionInfo>, "[]", "invalid length 0, expected struct SessionInfo with 4 elements"},
      {reread<SessionsReply>, "{}", R"({"sessions":[]})"},
      {reread<SessionsReply>, "[]", R"({"sessions":[]})"},
      {reread<SessionsReply>, R"({"sessions":[{}]})", "missing field `session_id`"},
      {reread<SessionsReply>, R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {reread<SessionsReply>, R"("x")",
       R"(invalid type: string "x", expected struct SessionsReply)"},
  };
  check(rows, std::size(rows));
}

// Reading checks type and width but not meaning. The data_b64 text "!!" is not valid base64 and
// still passes, so whoever decodes it must handle the failure; likewise a size of 0 rows is
// accepted.
TEST(MsgRead, SessionOutput) {
  // The largest 64-bit seq, 18446744073709551615, must come back digit for digit, which a detour
  // through a double would spoil. An exit code that is absent, null or left off the array is
  // written as null in all three cases. The code is a signed 32-bit number: -2147483648 is its
  // lowest value, and 4294967295 is refused instead of wrapping to -1.
  const Row rows[] = {
      {reread<OutputEvent>, R"({"session_id":1,"seq":18446744073709551615,"data_b64":"!!"})",
       R"({"session_id":1,"seq":18446744073709551615,"data_b64":"!!"})"},
      {reread<OutputEvent>, R"({"session_id":1,"seq":0})", "missing field `data_b64`"},
      {reread<OutputEvent>, "[1,2]",
       "invalid length 2, expected struct OutputEvent with 3 elements"},
      {reread<SizeEvent>, R"({"session_id":1,"rows":0,"cols":65535,"x":null})",
       R"({"session_id":1,"rows":0,"cols":65535})"},
      {reread<SizeEvent>, R"({"session_id":1,"rows":24})", "missing field `cols`"},
      {reread<SizeEvent>, "[7,24]", "invalid length 2, expected struct SizeEvent with 3 elements"},
      {reread<ExitEvent>, R"({"session_id":7})", R"({"session_id":7,"code":null})"},
      {reread<ExitEvent>, R"({"session_id":7,"code":null})", R"({"session_id":7,"code":null})"},
      {reread<ExitEvent>, "[7,null]", R"({"session_id":7,"code":null})"},
      {reread<ExitEvent>, "[7]", R"({"session_id":7,"code":null})"},
      {reread<ExitEvent>, R"({"session_id":7,"code":-2147483648})",
       R"({"session_id":7,"code":-2147483648})"},
      {reread<ExitEvent>, R"({"session_id":7,"code":4294967295})",
       "invalid value: integer `4294967295`, expected i32"},
      {reread<ExitEvent>, "[]", "invalid length 0, expected struct ExitEvent with 2 elements"},
  };
  check(rows, std::size(rows));
}

// The addr of a dial request is carried as arbitrary JSON, so null is a value like any other and
// only a missing key is an error. Its object keys keep the order they were sent in, id before a,
// unlike the sorted env map of SpawnReq. The responder_addr of PairJoinReq is optional instead:
// there null means absent, and the field is left out on writing.
TEST(MsgRead, Network) {
  // An op_id may be left out of a request such as NetDialReq or NetStreamOpenReq, but NetSent must
  // carry one. The kind of a presence event is free text, so "weird" passes through and a receiver
  // has to cope with kinds it doesn't know, in contrast to the closed set of intents.
  // NetStreamsReply takes an empty array as an empty list, for the same reason as SessionsReply.
  const Row rows[] = {
      {reread<NetDialReq>, R"({"addr":null})", R"({"addr":null})"},
      {reread<NetDialReq>, R"({"addr":{"id":"ab","a":[1]},"op_id":null})",
       R"({"addr":{"id":"ab","a":[1]}})"},
      {reread<NetDialReq>, "{}", "missing field `addr`"},
      {reread<NetDialReq>, R"({"addr":1,"op_id":-1})", "invalid value: integer `-1`, expected u64"},
      {reread<NetDialReq>, "[]", "invalid length 0, expected struct NetDialReq with 2 elements"},
      {reread<NetDialed>, R"([5,"ab"])",
       R"({"conn_id":5,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
      {reread<NetDialed>, "[5]", "invalid length 1, expected struct NetDialed with 5 elements"},
      {reread<NetStatusReply>, R"({"enabled":true})",
       R"({"enabled":true,"addr":null,"conn_count":0})"},
      {reread<NetStatusReply>, "{}", "missing field `enabled`"},
      {reread<NetStatusReply>, "[]",
       "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {reread<PairJoinReq>, R"({"subnet":"s","code":"c","responder_addr":null})",
       R"({"subnet":"s","code":"c"})"},
      {reread<PairJoinReq>, R"({"subnet":"s","code":"c","responder_addr":{"x":1}})",
       R"({"subnet":"s","code":"c","responder_addr":{"x":1}})"},
      {reread<PairJoinReq>, R"({"subnet":"s"})", "missing field `code`"},
      {reread<PairJoinReq>, "[]", "invalid length 0, expected struct PairJoinReq with 3 elements"},
      {reread<PairJoinReply>, R"({"ok":true,"retry_after_secs":5})",
       R"({"ok":true,"retry_after_secs":5,"detail":""})"},
      {reread<PairJoinReply>, R"({"detail":"d"})", "missing field `ok`"},
      {reread<PairJoinReply>, "[]",
       "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {reread<NetStreamOpenReq>, R"({"conn_id":1,"op_id":null})", R"({"conn_id":1})"},
      {reread<NetStreamOpenReq>, "[]",
       "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {reread<NetStreamOpened>, R"({"stream_id":1,"conn_id":2})",
       R"({"stream_id":1,"conn_id":2,"applied_now":false})"},
      {reread<NetStreamOpened>, R"({"stream_id":1})", "missing field `conn_id`"},
      {reread<NetStreamOpened>, "[]",
       "invalid length 0, expected struct NetStreamOpened with 4 elements"},
      {reread<NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})",
       R"({"stream_id":1,"data_b64":"","finish":false})"},
      {reread<NetStreamSendReq>, "[]",
       "invalid length 0, expected struct NetStreamSendReq with 4 elements"},
      {reread<NetSent>, R"({"stream_id":1})", "missing field `op_id`"},
      {reread<NetSent>, "[]", "invalid length 0, expected struct NetSent with 3 elements"},
      {reread<NetStreamsReply>, "{}", R"({"streams":[]})"},
      {reread<NetStreamsReply>, "[]", R"({"streams":[]})"},
      {reread<NetStreamsReply>, R"("x")",
       R"(invalid type: string "x", expected struct NetStreamsReply)"},
      {reread<NetStreamInfo>, R"({"stream_id":1,"conn_id":2,"remote_id_hex":"a","next_seq":0})",
       R"({"stream_id":1,"conn_id":2,"remote_id_hex":"a","next_seq":0,"finished":false,"initiated_locally":false})"},
      {reread<NetStreamInfo>, R"({"stream_id":1,"conn_id":2,"remote_id_hex":"a"})",
       "missing field `next_seq`"},
      {reread<NetStreamInfo>, "[]",
       "invalid length 0, expected struct NetStreamInfo with 6 elements"},
      {reread<NetStreamSubscribeReq>, "[]",
       "invalid length 0, expected struct NetStreamSubscribeReq with 2 elements"},
      {reread<NetPresenceSubscribeReq>, "[]",
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {reread<NetStreamData>, "[]",
       "invalid length 0, expected struct NetStreamData with 3 elements"},
      {reread<NetStreamEof>, "[]",
       "invalid length 0, expected struct NetStreamEof with 2 elements"},
      {reread<NetPresenceEvent>, R"({"seq":1,"kind":"weird","conn_id":2,"remote_id_hex":"r"})",
       R"({"seq":1,"kind":"weird","conn_id":2,"remote_id_hex":"r"})"},
      {reread<NetPresenceEvent>, "[]",
       "invalid length 0, expected struct NetPresenceEvent with 4 elements"},
  };
  // Each row stands alone and shares no state with the others, so their order matters only to the
  // reader.
  check(rows, std::size(rows));
}

// The outcome has no object of its own: role, and by where it applies, sit beside session_id. A
// reply therefore can't be given by position, and an array is refused even when its elements would
// fit. The session_id is settled first, so {"role":"nope"} is reported as a missing session_id and
// the bad role goes unmentioned.
TEST(MsgRead, SubscribedReplyFlattensItsOutcome) {
  // A role may be a name or an index into the order controller, viewer, busy_controlled,
  // took_control, so 1 is viewer and 3 is took_control; reordering the variants would change what
  // such numbers mean. Index 4 is out of range and an invalid value, while -1 is refused as the
  // wrong type altogether. The by field is required, and must be a string, for busy_controlled;
  // with controller it is treated like an unknown key and is gone from the written form.
  const Row rows[] = {
      {reread<SubscribedReply>, R"({"session_id":1,"role":"controller"})",
       R"({"session_id":1,"role":"controller"})"},
      {reread<SubscribedReply>, R"({"role":"viewer","session_id":1})",
       R"({"session_id":1,"role":"viewer"})"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":"controller","by":"x","other":[1]})",
       R"({"session_id":1,"role":"controller"})"},
      {reread<SubscribedReply>,
       R"({"by":"viewer cap reached","session_id":2,"role":"busy_controlled","z":0})",
       R"({"session_id":2,"role":"busy_controlled","by":"viewer cap reached"})"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":3})",
       R"({"session_id":1,"role":"took_control"})"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":1})",
       R"({"session_id":1,"role":"viewer"})"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})",
       "missing field `by`"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":1})",
       "invalid type: integer `1`, expected a string"},
      {reread<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
      {reread<SubscribedReply>, R"({"by":"x"})", "missing field `session_id`"},
      {reread<SubscribedReply>, R"({"role":"nope"})", "missing field `session_id`"},
      {reread<SubscribedReply>, R"({"session_id":"1","role":"viewer"})",
       R"(invalid type: string "1", expected u64)"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":null})",
       "invalid type: null, expected variant identifier"},
      {reread<SubscribedReply>, R"({"session_id":1,"role":{}})",
       "invalid type: map, expected variant identifier"},
      {reread<SubscribedReply>, R"([1,"viewer"])",
       "invalid type: sequence, expected struct SubscribedReply"},
      {reread<SubscribedReply>, "null", "invalid type: null, expected struct SubscribedReply"},
  };
  check(rows, std::size(rows));
}

}  // namespace
}  // namespace mox::wire::msg
