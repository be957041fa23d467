/*
 * Carries one join from start to end in a chain of coroutines: run_pair_join loads the stores and
 * reads the label and machine id, join_task searches and runs the ceremony, and record_join writes
 * the outcome. The steps share one Joining, whose subnets and roster the ceremony changes in
 * memory through pointers. Those changes reach the disk only in record_join, so an earlier exit
 * just drops them. A first ceremony that ends in WrongCode gets one more search and ceremony with
 * step adjustment 1; its other failures and an expired bound end the join at once.
 */
#include "pairing_host.hpp"

#include <fmt/format.h>

#include <utility>

#include "meet.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/duration.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/store/epoch.hpp"
#include "mox/store/machine_id.hpp"
#include "mox/store/nodeid.hpp"
#include "ntp.hpp"
#include "pairing_host_records.hpp"
#include "pairing_joiner.hpp"

namespace mox::net::pairhost {

using wire::net::PairError;

namespace {

using async::Task;
using endpoint::ConnectionPtr;
using pairing::JoinerSession;
using pairing::PairingResult;

constexpr std::string_view kRotatedLine =
    "(code had just rotated \u2014 accepted against the previous step)";

// What one join reads once, before its first ceremony.
struct Joining {
  endpoint::EndpointPtr endpoint;
  std::string subnet;
  std::string code;
  // Handed to find_seed_holder as a copy, so the retry can dial the same address again.
  std::optional<endpoint::PeerAddr> responder;
  Config config;
  std::optional<std::string> label;
  std::optional<std::string> machine_id;
  store::subnet::SubnetStore subnets;  // working copies, saved only on success
  store::roster::RosterStore roster;
};

// Read anew for every round of the search, every ceremony and every record stamp, because a join
// can outlast a 30-second step.
std::uint64_t now_secs(const Config& config) {
  return config.clock ? config.clock() : ntp::ceremony_now(config.ntp_server);
}

// Both or nothing: with only one of the two known, the Hello goes out without an intro.
std::optional<pairing::Intro> intro_of(const Joining& join) {
  if (!join.label || !join.machine_id) return std::nullopt;
  return pairing::Intro{*join.label, *join.machine_id};
}

// One ceremony on `connection` under the ceremony bound; none when the bound expired.
Task<std::optional<PairingResult<>>> ceremony(Joining& join, ConnectionPtr connection,
                                              std::uint64_t step_adjustment) {
  JoinerSession session({std::move(connection), endpoint::id_to_key(*join.endpoint), join.subnet,
                         join.code, &join.subnets, &join.roster, now_secs(join.config),
                         step_adjustment, intro_of(join)});
  // The result has two layers: the outer optional is empty when the bound expired, the inner value
  // is the ceremony's own verdict. Callers must test both, in that order.
  auto bounded = co_await async::with_timeout(JoinerSession::run(std::move(session)),
                                              join.config.timers.ceremony);
  co_return bounded;
}

// A connection to a seed holder, with the holder's address noted as it was
// dialled: the holder may close the connection once it sent the Seed.
struct Holder {
  ConnectionPtr connection;
  endpoint::PeerAddr addr;
};

Holder holder_on(ConnectionPtr connection) {
  // Must come before the return, which moves the connection away.
  auto addr = endpoint::remote_addr(*connection);
  return {std::move(connection), std::move(addr)};
}

// After a refused code: the same search again, and a ceremony that proposes
// the previous step. The seed holder that accepted it, if one did.
Task<std::optional<Holder>> retry_previous_step(Joining& join) {
  co_await async::sleep_for(join.config.timers.before_retry);
  auto found = co_await find_seed_holder(join.endpoint, join.subnet, join.responder, join.config);
  if (!found) co_return std::nullopt;
  Holder holder = holder_on(std::move(*found));
  // The adjustment counts back from a clock read now: at second 95 the step is 3, so this ceremony
  // proposes 2.
  auto ended = co_await ceremony(join, holder.connection, 1);
  // A timeout and a ceremony error both end as none, like the failed search above, so join_task
  // reports the first refusal rather than what went wrong in the retry.
  if (!ended || !*ended) co_return std::nullopt;
  // The line has no tag of its own.
  platform::diagnostic::print("", kRotatedLine);
  co_return holder;
}

// The records of a join whose ceremony succeeded with the seed holder at `holder`.
[[nodiscard]] std::expected<std::string, PairError> record_join(Joining& join,
                                                                const endpoint::PeerAddr& holder) {
  const auto& home = join.config.home;
  // The observer is optional, and calling an empty std::function would throw.
  const auto saved = [&join](const std::filesystem::path& path) {
    if (join.config.saved) join.config.saved(path);
  };
  const std::string key = remote_pubkey_hex(holder);
  // False only skips the observer; unlike the two saves below, it does not end the join.
  if (record_peer_addr(home, holder, key)) saved(home.peer_addresses_path());
  // Runs after the ceremony merged the holder's snapshot, so a holder listed there is found and
  // only its address is replaced.
  roster_add_responder(join.roster, join.subnet, holder, now_secs(join.config));
  auto seed_saved = join.subnets.save(home);
  if (!seed_saved)
    return std::unexpected(
        PairError{PairError::Other{"seed save: " + seed_saved.error().to_string()}});
  saved(home.subnet_path());
  // An unknown label or machine id becomes an empty string here, each on its own, whereas the
  // Intro needs both.
  const SelfEntry self{proto::identity::pubkey_hex(endpoint::id_to_key(*join.endpoint)),
                       join.label.value_or(""), join.machine_id.value_or(""),
                       std::to_string(now_secs(join.config)),
                       store::epoch::EpochCounter::load(home).get()};
  // The ceremony already put the new subnet into join.subnets, so this pass covers it along with
  // those held before.
  roster_add_self(join.roster, join.subnets, self);
  auto roster_saved = join.roster.save(home);
  if (!roster_saved)
    return std::unexpected(
        PairError{PairError::Other{"roster save: " + roster_saved.error().to_string()}});
  saved(home.roster_path());
  return fmt::format("joined subnet '{}'", join.subnet);
}

// Takes the Joining by value: this coroutine's frame owns it, which keeps the references and store
// pointers given to the ceremonies valid while they are suspended.
[[nodiscard]] Task<std::expected<std::string, PairError>> join_task(Joining join) {
  auto found = co_await find_seed_holder(join.endpoint, join.subnet, join.responder, join.config);
  if (!found) co_return std::unexpected(std::move(found.error()));
  Holder holder = holder_on(std::move(*found));

  auto first = co_await ceremony(join, holder.connection, 0);
  if (!first)
    co_return std::unexpected(
        PairError{PairError::Other{ceremony_exceeded_text(join.config.timers.ceremony)}});
  if (!*first) {
    // WrongCode arises when the holder's MAC fails here or when its Done does not accept ours.
    // Other kinds would not be helped by another step, so they are mapped and returned.
    if (!std::holds_alternative<pairing::PairingError::WrongCode>(first->error().kind))
      co_return std::unexpected(map_pairing_error(first->error()));
    // The working copies are as the refused ceremony left them: it writes
    // them only once the Seed is read.
    holder = {};
    auto retried = co_await retry_previous_step(join);
    if (!retried) co_return std::unexpected(PairError{PairError::WrongCode{}});
    // The second search may have met another holder, and record_join must store the address of the
    // one that accepted.
    holder = std::move(*retried);
  }
  co_return record_join(join, holder.addr);
}

}  // namespace

std::optional<std::string> ntp_server_from_env() {
  auto value = platform::env::get("MOX_NTP_SERVER");
  if (!value || !platform::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string ceremony_exceeded_text(std::chrono::milliseconds bound) {
  return fmt::format("ceremony exceeded {}", platform::format_duration(bound));
}

Task<std::expected<ConnectionPtr, PairError>> find_seed_holder(
    endpoint::EndpointPtr endpoint, std::string subnet, std::optional<endpoint::PeerAddr> responder,
    Config config) {
  // A given address skips the rendezvous, so none of the search timers apply to it.
  if (responder) {
    auto connected = co_await endpoint::connect(*endpoint, std::move(*responder),
                                                std::string(endpoint::kAlpnPair));
    if (!connected)
      co_return std::unexpected(PairError{PairError::NoSeedHolder{connected.error().to_string()}});
    co_return std::move(*connected);
  }
  const auto began = async::Clock::now();
  for (;;) {
    // Worked out again in each round because the rendezvous depends on the step: a search begun at
    // second 85 uses step 2, and from second 90 on step 3.
    const auto step = meet::totp_step(now_secs(config)).step;
    auto met = co_await meet::meet(endpoint, subnet, step, config.timers.meet);
    if (met) co_return std::move(*met);
    // Tested only after a failed meet, so at least one meet runs and the last may end past the
    // bound. With the defaults, a failure at 74.8 s still leads to another meet at 75.3 s.
    if (async::Clock::now() - began >= config.timers.search)
      co_return std::unexpected(PairError{PairError::NoSeedHolder{met.error().to_string()}});
    co_await async::sleep_for(config.timers.between_meets);
  }
}

Task<std::expected<std::string, PairError>> run_pair_join(
    endpoint::EndpointPtr endpoint, std::string subnet, std::string code,
    std::optional<endpoint::PeerAddr> responder, Config config) {
  // Refers into config, which is moved into the Joining below, so the loads that use it must stay
  // above that move.
  const auto& home = config.home;
  auto subnets = store::subnet::SubnetStore::load(home);
  auto roster = store::roster::RosterStore::load(home);
  auto label = config.machine_label ? config.machine_label() : store::nodeid::machine_label();
  auto machine_id = config.machine_id ? config.machine_id() : store::machineid::machine_id(home);
  // Filled by position: label and machine id have the same type, so swapping them would still
  // compile.
  Joining join{std::move(endpoint),   std::move(subnet),  std::move(code),
               std::move(responder),  std::move(config),  std::move(label),
               std::move(machine_id), std::move(subnets), std::move(roster)};
  co_return co_await join_task(std::move(join));
}

PairJoinRun pair_join_run(Config config) {
  // The captured config is copied into each call, so the function can be called repeatedly and a
  // running join does not depend on the lambda staying alive.
  return
      [config = std::move(config)](endpoint::EndpointPtr endpoint, std::string subnet,
                                   std::string code, std::optional<endpoint::PeerAddr> responder) {
        return run_pair_join(std::move(endpoint), std::move(subnet), std::move(code),
                             std::move(responder), config);
      };
}

}  // namespace mox::net::pairhost
