// The QUIC endpoint under half-open handshakes from one address, as a relay in
// front of it makes them when it gives each client a port of its own and
// passes back nothing but Retry packets: 40 such clients at a time from
// 127.0.0.2, each giving up after half a second and dialling again, while
// proper dials come from 127.0.0.1, one a second. The endpoint is quic_peer, in a
// process of its own, so that its resident memory is its own.
//
//   quic_flood_bench
#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "mox/net/quic.hpp"
#include "mox/testkit/half_open_flood.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/record_child.hpp"
#include "mox/testkit/temp_home.hpp"
#include "program.hpp"

namespace mox::programs {
// The path of quic_peer in this build.
extern const char* const quic_peer;
}  // namespace mox::programs

namespace mox::bench {
namespace {

using namespace std::chrono_literals;
using net::async::Task;

constexpr std::size_t kFloodClients = 40;
// Sooner than the endpoint's slots free, so that the flood keeps taking each
// one as it frees.
constexpr auto kFloodHold = 500ms;
// The endpoint's handshake time-out: by then every slot the flood holds has
// been taken at least once.
constexpr auto kWarmUp = 10s;
constexpr std::size_t kDials = 25;
constexpr std::size_t kDialsWanted = 24;
constexpr auto kDialEvery = 1s;
constexpr std::size_t kMemoryBound = std::size_t{64} << 20;

struct Outcomes {
  std::atomic<std::size_t> through{0};
  std::atomic<std::size_t> done{0};
};

Task<void> dial(std::shared_ptr<net::quic::QuicEndpoint> from, net::endpoint::PeerAddr to,
                std::shared_ptr<Outcomes> outcomes) {
  auto dialed = co_await net::endpoint::dial_net(*from, to);
  if (dialed) ++outcomes->through;
  ++outcomes->done;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

int run() {
  testkit::TempHome home;
  net::testing::place_node_key(home, 5);
  net::testing::RecordChild server(programs::quic_peer,
                                   {home.root().string(), std::string(net::endpoint::kAlpnNet)});
  const std::string server_pid = std::to_string(server.pid());
  const std::size_t memory_before = testkit::resident_bytes(server_pid);
  std::size_t memory_peak = memory_before;
  const auto sample = [&] {
    memory_peak = std::max(memory_peak, testkit::resident_bytes(server_pid));
  };

  net::async::Runtime runtime;
  std::vector<std::unique_ptr<net::testing::HalfOpenFlood>> flood;
  for (std::size_t i = 0; i < kFloodClients; ++i) {
    flood.push_back(std::make_unique<net::testing::HalfOpenFlood>(
        runtime, asio::ip::make_address("127.0.0.2"), server.addr(), kFloodHold));
    flood.back()->keep_dialling();
  }
  for (auto waited = 0s; waited < kWarmUp; waited += 1s) {
    std::this_thread::sleep_for(1s);
    sample();
  }

  net::quic::QuicEndpoint::Options options;
  options.bind = net::endpoint::SocketAddr::v4({127, 0, 0, 1}, 0);
  auto dialer = net::quic::QuicEndpoint::bind(runtime, options);
  if (!dialer) {
    fmt::print(stderr, "quic_flood_bench: {}\n", dialer.error());
    return 1;
  }
  auto outcomes = std::make_shared<Outcomes>();
  for (std::size_t i = 0; i < kDials; ++i) {
    runtime.spawn(dial(*dialer, server.addr(), outcomes));
    std::this_thread::sleep_for(kDialEvery);
    sample();
  }
  while (outcomes->done < kDials) {
    std::this_thread::sleep_for(100ms);
    sample();
  }
  std::size_t answered = 0;
  for (const auto& client : flood) answered += client->answered();
  flood.clear();
  (*dialer)->shutdown();

  const std::size_t through = outcomes->through;
  const std::vector<Figure> figures = {
      {"QUIC dials under a half-open flood", fmt::format("{} of {}", through, kDials), "", "",
       fmt::format(">= {} of {}", kDialsWanted, kDials), through >= kDialsWanted,
       fmt::format("{} clients at a time from 127.0.0.2; {} of their dials took a slot",
                   kFloodClients, answered)},
      {"QUIC endpoint memory under the flood", fmt::format("{:.1f} MiB", mib(memory_peak)),
       fmt::format("{:.1f} MiB (before)", mib(memory_before)), "",
       fmt::format("<= {} MiB", mib(kMemoryBound)), memory_peak <= kMemoryBound,
       "the resident memory of the endpoint's process at its highest"},
  };
  print_figures(figures);
  return all_met(figures) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  mox::bench::start_program();
  mox::bench::no_options("quic_flood_bench", argc, argv);
  return mox::bench::run();
}
