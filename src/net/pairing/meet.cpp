/*
 * Finds a peer to pair with and opens the pairing connection to it. meet derives three endpoint
 * ids from the subnet's rendezvous window and races one probe against each; every probe runs under
 * its own time limit and yields either an address or a MeetError. The race turns the three
 * outcomes, exceptions included, into a single result, and meet then connects to the address that
 * it holds.
 */
#include "meet.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "mox/proto/crypto.hpp"
#include "pairing_labels.hpp"

namespace mox::net::meet {

namespace {

using async::Task;
using endpoint::EndpointPtr;
using endpoint::PeerAddr;

constexpr std::string_view kMetReason = "met";

// The text of an exception_ptr can be reached only by rethrowing it. The pointer must not be null;
// first_answer checks that before calling.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Stops the other probes once one has given an address.
struct FirstAnswer {
  // Asked after each probe completes. A probe that threw or returned an error gives none, so the
  // others go on; only an address cancels them.
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       const MeetResult<PeerAddr>& result) const {
    return !error && result ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// The result counts only when error is null; a probe that ended by an exception has no result of
// its own.
struct Finished {
  std::exception_ptr error;
  MeetResult<PeerAddr> result;
};

// The answer of the first probe to give one, else the failure of the last to finish.
[[nodiscard]] MeetResult<PeerAddr> first_answer(const std::array<std::size_t, 3>& order,
                                                std::array<Finished, 3> finished) {
  // The order holds probe indices as they completed. For {2, 0, 1} with probe 2 timed out and
  // probe 0 answering, probe 0's address is returned and probe 1, cancelled by then, is not looked
  // at. If all three fail, last ends as probe 1's error.
  MeetError last = MeetError::protocol("no probe ran");
  for (const std::size_t index : order) {
    auto& one = finished[index];
    if (one.error) {
      last = MeetError::protocol(fmt::format("probe task: {}", exception_text(one.error)));
      continue;
    }
    if (one.result) return std::move(*one.result);
    last = std::move(one.result.error());
  }
  return std::unexpected(std::move(last));
}

std::unexpected<MeetError> fail(std::string_view step, const platform::IoError& error) {
  return std::unexpected(MeetError::protocol(fmt::format("{}: {}", step, error.to_string())));
}

auto spawn_probe(async::Executor executor, EndpointPtr endpoint, endpoint::EndpointId id,
                 MeetOptions options) {
  // Deferred, the coroutine does not start here but when the parallel group launches it, so the
  // three start together.
  return asio::co_spawn(executor, probe_with_timeout(std::move(endpoint), id, options),
                        asio::experimental::deferred);
}

// All three probes at once.
[[nodiscard]] Task<MeetResult<PeerAddr>> race(EndpointPtr endpoint,
                                              std::array<endpoint::EndpointId, 3> ids,
                                              MeetOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto probes =
      asio::experimental::make_parallel_group(spawn_probe(executor, endpoint, ids[0], options),
                                              spawn_probe(executor, endpoint, ids[1], options),
                                              spawn_probe(executor, endpoint, ids[2], options));
  // Completes only when all three probes have ended, the cancelled ones too, so none outlives the
  // race. The pairs of error and result come in launch order, whatever the order of completion.
  auto [order, error0, result0, error1, result1, error2, result2] =
      co_await probes.async_wait(FirstAnswer{}, asio::use_awaitable);
  std::array<Finished, 3> finished{Finished{error0, std::move(result0)},
                                   Finished{error1, std::move(result1)},
                                   Finished{error2, std::move(result2)}};
  co_return first_answer(order, std::move(finished));
}

}  // namespace

proto::identity::SigningKey derived_endpoint_key(const rendezvous::RendezvousId& id) {
  const auto label = pairing::labels::kRendezvousEndpoint;
  // The label's bytes come first and the id's follow with no separator. The listening side must
  // hash the same bytes, or the probe looks for an id nobody listens under.
  std::vector<std::uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), id.begin(), id.end());
  return proto::identity::from_seed(proto::crypto::sha256(input));
}

Task<MeetResult<PeerAddr>> probe(EndpointPtr endpoint, PeerAddr addr) {
  auto connected =
      co_await endpoint::connect(*endpoint, std::move(addr), std::string(endpoint::kAlpnPairMeet));
  if (!connected) co_return std::unexpected(MeetError::endpoint(connected.error().to_string()));
  auto connection = std::move(*connected);

  auto opened = co_await connection->open_bi();
  if (!opened) co_return fail("open_bi", opened.error());
  auto& send = *opened->send;
  auto& recv = *opened->recv;
  const std::array<std::uint8_t, 1> request{kProbeByte};
  auto written = co_await send.write_all(request);
  if (!written) co_return fail("write probe", written.error());
  // Ends the sending side after the single byte; the receiving side stays open for the reply.
  auto finished = co_await send.finish();
  if (!finished) co_return fail("finish probe", finished.error());

  auto length_bytes = co_await recv.read_exact(4);
  if (!length_bytes) co_return fail("read len", length_bytes.error());
  // The length is checked before the body is awaited, so a peer cannot make the probe read more
  // than kMaxReply. Bytes 00 00 01 2c ask for a body of 300.
  auto length = reply_length(std::span<const std::uint8_t, 4>(length_bytes->data(), 4));
  if (!length) co_return std::unexpected(std::move(length.error()));
  auto body = co_await recv.read_exact(*length);
  if (!body) co_return fail("read addr", body.error());
  auto peer = decode_addr(*body);
  if (!peer) co_return peer;

  const std::span reason(reinterpret_cast<const std::uint8_t*>(kMetReason.data()),
                         kMetReason.size());
  // The reply is already read and decoded, so closing now cuts off nothing that is still needed.
  connection->close(0, reason);
  co_return peer;
}

Task<MeetResult<PeerAddr>> probe_with_timeout(EndpointPtr endpoint, endpoint::EndpointId id,
                                              MeetOptions options) {
  PeerAddr alone{id, {}};
  auto bounded = co_await async::with_timeout(probe(std::move(endpoint), std::move(alone)),
                                              options.probe_bound);
  // Two layers of result: an empty bounded means the time ran out, while a filled one carries the
  // probe's own result, which may itself be an error.
  if (!bounded) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*bounded);
}

Task<MeetResult<endpoint::ConnectionPtr>> meet(EndpointPtr endpoint, std::string subnet,
                                               std::uint64_t step, MeetOptions options) {
  std::array<endpoint::EndpointId, 3> ids;
  const auto window = rendezvous::window(subnet, step);
  // The ids array has room for three, so the window must not be longer. One id that cannot be
  // formed ends the meet before a probe is sent.
  for (std::size_t i = 0; i < window.size(); ++i) {
    // Only the public half is needed; the secret goes with the key at once.
    const auto public_bytes = derived_endpoint_key(window[i]).public_key().bytes();
    auto id = endpoint::endpoint_id_from_bytes(public_bytes);
    if (!id)
      co_return std::unexpected(
          MeetError::protocol(fmt::format("derived id invalid: {}", id.error().to_string())));
    ids[i] = *id;
  }

  auto answer = co_await race(endpoint, ids, options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // A new connection, to the address in the reply and under the pairing ALPN; the probe's
  // connection served only to learn that address.
  auto connected =
      co_await endpoint::connect(*endpoint, std::move(*answer), std::string(endpoint::kAlpnPair));
  if (!connected) co_return std::unexpected(MeetError::endpoint(connected.error().to_string()));
  co_return std::move(*connected);
}

}  // namespace mox::net::meet
