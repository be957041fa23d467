#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mox/brain/brain.hpp"
#include "mox/broker/broker.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/wire/msg_session.hpp"

// The fixed pieces of the hosting scenario: names, the manifest, the child it
// types to, and the brain connections that retry while the broker comes up.
namespace mox::scenario {

// "mox-daemon-b9-{tag}-{pid}-{n}.sock", n counting up from 0 in the process,
// so two runs in one process never share a broker.
std::string pipe_name(std::string_view tag);

// The adapter whose Psyche exits at once and whose echo sorts its empty
// input, with `drops` as both drop folders.
runtime::manifest::Manifest manifest_fixture(const std::filesystem::path& drops);

// A child that echoes every non-empty line typed to it.
wire::msg::SpawnReq echo_spawn_request();

brain::BrainClient connect_cold(std::string_view pipe, std::uint64_t clock);
brain::BrainClient connect_after_handoff(std::string_view pipe,
                                         const brain::HandoffSnapshot& snapshot,
                                         std::uint64_t clock);

// The broker thread's body; it blocks in the accept loop until the process ends.
void serve_thread(broker::Broker broker);

// Creates the file's missing folders, then the file with exactly `text`.
[[nodiscard]] std::expected<void, std::string> write_text(const std::filesystem::path& file,
                                                          std::string_view text);

[[noreturn]] void replay_failed(std::string_view marker, std::string_view error);

// Reads until the collector holds `marker`; a failed read ends the run
// through replay_failed.
void wait_for_marker(brain::BrainClient& brain, std::string_view marker,
                     std::vector<std::uint8_t>& collector);

}  // namespace mox::scenario
