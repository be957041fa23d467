#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "meet_options.hpp"
#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/pair_join.hpp"
#include "mox/store/home.hpp"
#include "mox/wire/net_host.hpp"

// One pair-join of this machine for the network host: find a seed holder of
// the subnet (at the address given, or by the rendezvous meet), run the
// joiner's ceremony with the code, try once more when the code was refused
// (it may have just rotated), and on success record the seed holder's
// address, the subnet with its seed and the roster. A failed join leaves the
// subnet and roster records as they were.
namespace mox::net::pairhost {

struct Timers {
  // The search for a seed holder gives up after the first failed meet that
  // finds this much time passed.
  std::chrono::milliseconds search{75000};
  std::chrono::milliseconds between_meets{500};
  // One ceremony, from its first frame to the Seed.
  std::chrono::milliseconds ceremony{60000};
  // Before the one retry after a refused code.
  std::chrono::milliseconds before_retry{1200};
  meet::MeetOptions meet{};
};

using TextSource = std::function<std::optional<std::string>()>;

// MOX_NTP_SERVER, for the ceremony clock: none when it is unset or not valid Unicode.
std::optional<std::string> ntp_server_from_env();

struct Config {
  store::Home home;
  Timers timers{};
  // The ceremony clock in Unix seconds.
  std::function<std::uint64_t()> clock{};  // none: ntp::ceremony_now
  // The time server setting of ntp::ceremony_now, read where the config is built.
  std::optional<std::string> ntp_server = ntp_server_from_env();
  // This machine's label and id as its peers see them.
  TextSource machine_label{};  // none: the home store's machine label
  TextSource machine_id{};     // none: the home store's machine id of `home`
  // An observer of a successful join: called with the path of each record
  // right after it was saved, in their order (the seed holder's address when
  // one was recorded, the subnets, the roster). The join waits for it.
  std::function<void(const std::filesystem::path&)> saved{};
};

// "ceremony exceeded {}" with the bound as "60s".
std::string ceremony_exceeded_text(std::chrono::milliseconds bound);

// A pairing connection to a seed holder: the responder when one is given (one
// attempt), else meets every `between_meets` until one succeeds or `search`
// has passed.
[[nodiscard]] async::Task<std::expected<endpoint::ConnectionPtr, wire::net::PairError>>
find_seed_holder(endpoint::EndpointPtr endpoint, std::string subnet,
                 std::optional<endpoint::PeerAddr> responder, Config config);

// The whole join; "joined subnet '{}'" on success.
[[nodiscard]] async::Task<std::expected<std::string, wire::net::PairError>> run_pair_join(
    endpoint::EndpointPtr endpoint, std::string subnet, std::string code,
    std::optional<endpoint::PeerAddr> responder, Config config);

// The network host's pair-join, running run_pair_join with `config`.
PairJoinRun pair_join_run(Config config);

}  // namespace mox::net::pairhost
