/*
 * Supplies what the hosting scenario stands on: a broker address of its own, a parsed manifest,
 * the child to spawn, and brain connections that wait for the broker. The broker is served from
 * another thread, so the connecting functions share one retry loop instead of relying on a single
 * attempt. Failures here end the run by throwing through the check helpers, except in write_text,
 * which returns its error for the caller to judge.
 */
#include "scenario/fixtures.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "scenario/check.hpp"

namespace mox::scenario {

namespace {

// With the pause below this gives the broker at least 3 seconds to come up: 300 attempts, 10 ms
// apart.
constexpr int kConnectAttempts = 300;
constexpr auto kConnectPause = std::chrono::milliseconds(10);

// Atomic, so that two threads asking for a name at once still get different numbers.
std::atomic<std::uint32_t> pipe_counter{0};

// The folder as manifest text: lossy where the name is not Unicode, and with
// forward slashes only, so it needs no escaping inside a TOML string.
std::string drops_text(const std::filesystem::path& drops) {
  std::string text = drops.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

template <class Connect>
brain::BrainClient connect_with_retries(Connect connect, std::string_view give_up) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    // The error of a failed attempt is dropped, so after the last one the run ends with the
    // give_up text alone.
    auto client = connect();
    if (client) return std::move(*client);
    std::this_thread::sleep_for(kConnectPause);
  }
  fail(std::string(give_up));
}

}  // namespace

std::string pipe_name(std::string_view tag) {
  return fmt::format("mox-daemon-b9-{}-{}-{}.sock", tag, ::getpid(), pipe_counter.fetch_add(1));
}

runtime::manifest::Manifest manifest_fixture(const std::filesystem::path& drops) {
  const std::string d = drops_text(drops);
  // The doubled braces come out of the formatting as a literal {psyche_dir}, left in the manifest
  // text, while {0} puts the one folder in both places.
  const std::string text = fmt::format(
      "[adapter]\n"
      "name=\"mock\"\n"
      "version=\"1\"\n"
      "min_mox_core_version=\"1\"\n"
      "\n"
      "[session]\n"
      "commune_dir=\"{0}\"\n"
      "signoff_dir=\"{0}\"\n"
      "\n"
      "[session.psyche_init]\n"
      "command='true'\n"
      "cwd=\"{{psyche_dir}}\"\n"
      "keys=[]\n"
      "\n"
      "[session.echo_commune]\n"
      "command='sort'\n",
      d);
  return expect(runtime::manifest::Manifest::parse(text), "manifest fixture");
}

wire::msg::SpawnReq echo_spawn_request() {
  wire::msg::SpawnReq request;
  request.program = "grep";
  request.args = {"."};
  request.rows = 24;
  request.cols = 80;
  return request;
}

brain::BrainClient connect_cold(std::string_view pipe, std::uint64_t clock) {
  return connect_with_retries([&] { return brain::BrainClient::connect(pipe, clock); },
                              "brain cold-start could not connect");
}

brain::BrainClient connect_after_handoff(std::string_view pipe,
                                         const brain::HandoffSnapshot& snapshot,
                                         std::uint64_t clock) {
  return connect_with_retries(
      [&] { return brain::BrainClient::connect_handoff(pipe, snapshot, clock); },
      "brain handoff could not connect");
}

// Nobody stops this broker: it serves until the scenario exits, short of a listener fault.
void serve_thread(broker::Broker broker) { (void)broker.serve(); }

std::expected<void, std::string> write_text(const std::filesystem::path& file,
                                            std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // Truncating replaces an older note whole, so a shorter text leaves no tail of the longer one
  // behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after the close, because buffered text may reach the disk only then and a failed flush
  // shows in the stream's state.
  if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  return {};
}

void replay_failed(std::string_view marker, std::string_view error) {
  fail(fmt::format("gapless resume must replay {}: {}", marker, error));
}

void wait_for_marker(brain::BrainClient& brain, std::string_view marker,
                     std::vector<std::uint8_t>& collector) {
  // The collector belongs to the caller and outlives the brain, so bytes read over an earlier
  // connection stay in it.
  const std::vector<std::uint8_t> wanted(marker.begin(), marker.end());
  auto seen = brain.wait_for_output(wanted, collector);
  if (!seen) replay_failed(marker, seen.error().to_string());
}

}  // namespace mox::scenario
