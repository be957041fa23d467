#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mox/testkit/in_process.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "mox/testkit/pairing_frames.hpp"
#include "mox/testkit/pairing_responder.hpp"
#include "pairing_wire.hpp"

// The seed holder's side of one pairing ceremony, scripted: it answers the
// joiner's frames, or aborts, stalls or refuses where the script says, and
// tells what the joiner sent.
namespace mox::net::pairing::testing {

using async::Task;

enum class Stage { None, Hello, Spake1, Confirm };

// What the scripted seed holder does.
struct Script {
  std::string code = "tulip-42";
  Stage abort_at = Stage::None;    // answer this frame of the joiner with an Abort
  bool stall_after_hello = false;  // answer nothing once the Hello is read
  std::uint8_t reason = 0;
  std::uint64_t retry_secs = 0;
  bool tamper_mac = false;
  std::uint8_t verdict = 1;
  bool abort_after_done = false;
  TotpSeed seed = seed_of(7);
  std::uint64_t epoch = 3;
  RosterSnapshot snapshot;
};

// What the seed holder saw: the kinds of the joiner's frames, in order, and its Hello.
struct Seen {
  std::vector<FrameTag> frames;
  std::optional<frame::Hello> hello;
  bool confirm_matched = false;
  std::optional<frame::Abort> abort;   // the joiner's
  endpoint::ConnectionPtr connection;  // kept open until both sides are done
};

// Plays the script on `conn`, accepted by the endpoint `own` (none: nothing
// was accepted), on either transport.
inline Task<Seen> seed_holder(endpoint::EndpointId own, endpoint::ConnectionPtr conn,
                              Script script) {
  Seen seen;
  if (!conn) co_return seen;
  seen.connection = conn;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return seen;
  auto& send = *stream->send;
  auto& recv = *stream->recv;
  auto next = [&]() -> Task<std::optional<PairingFrame>> {
    auto frame = co_await wire::read_frame(recv);
    if (!frame) co_return std::nullopt;
    seen.frames.push_back(tag_of(*frame));
    if (auto* abort = std::get_if<frame::Abort>(&*frame)) seen.abort = *abort;
    co_return std::move(*frame);
  };
  // The rest of what the joiner sends, once our side is finished.
  auto drain = [&]() -> Task<Seen> {
    auto finished = co_await send.finish();
    (void)finished;  // already finished after an Abort
    for (;;) {
      auto frame = co_await next();
      if (!frame) co_return seen;
    }
  };
  auto abort_here = [&](Stage stage) -> Task<bool> {
    if (script.abort_at != stage) co_return false;
    auto sent = co_await wire::send_abort(send, script.reason, script.retry_secs);
    EXPECT_TRUE(sent);
    co_return true;
  };

  auto hello = co_await next();
  if (!hello) co_return seen;
  seen.hello = std::get<frame::Hello>(*hello);
  if (script.stall_after_hello) co_await async::sleep_forever();
  auto aborted = co_await abort_here(Stage::Hello);
  if (aborted) co_return co_await drain();
  Bytes announce = announce_body(99);
  // A joiner that went shows in the reads that follow each write.
  (void)co_await wire::write_frame(send, std::move(announce));

  auto spake1 = co_await next();
  if (!spake1) co_return seen;
  aborted = co_await abort_here(Stage::Spake1);
  if (aborted) co_return co_await drain();
  const Transcript transcript{seen.hello->subnet, 99, seen.hello->start,
                              endpoint::key_of(conn->remote_id()), endpoint::key_of(own)};
  const Bytes message_a = std::get<frame::Spake1>(*spake1).message_a;
  auto proof = testing::respond(transcript, script.code, message_a);
  if (script.tamper_mac) proof.mac[31] ^= 1;
  Bytes spake2 = spake2_body(proof.message_b, proof.mac);
  (void)co_await wire::write_frame(send, std::move(spake2));  // as the Announce

  auto confirm = co_await next();
  if (!confirm || !std::holds_alternative<frame::Confirm>(*confirm)) co_return co_await drain();
  seen.confirm_matched = std::get<frame::Confirm>(*confirm).mac == proof.expected_mac;
  aborted = co_await abort_here(Stage::Confirm);
  if (aborted) co_return co_await drain();
  Bytes done = done_body(script.verdict);
  (void)co_await wire::write_frame(send, std::move(done));  // as the Announce
  if (script.verdict == 0) co_return co_await drain();
  Bytes last = script.abort_after_done ? wire::encode_abort(5, 0)
                                       : seed_body(script.seed, script.epoch, script.snapshot);
  (void)co_await wire::write_frame(send, std::move(last));  // as the Announce
  co_return co_await drain();
}

inline Task<Seen> seed_holder(inproc::InProcessEndpoint& end, Script script) {
  auto conn = co_await end.accept(std::string(endpoint::kAlpnPair));
  co_return co_await seed_holder(end.id(), conn.value_or(nullptr), std::move(script));
}

}  // namespace mox::net::pairing::testing
