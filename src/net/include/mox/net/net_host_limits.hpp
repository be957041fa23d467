#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// What the network host keeps and allows, as its tables apply them.
namespace mox::net::nethost {

struct Limits {
  std::size_t stream_backlog = 1024;  // chunks kept per stream
  std::size_t presence_ring = 1024;   // presence events kept
  // Streams a peer may hold open at once on one connection; more are refused.
  std::size_t peer_streams = 256;
  // Finished streams that nobody follows, kept for a later subscriber; the
  // oldest go first.
  std::size_t finished_streams_kept = 1024;
  // None: first_id_of_life at the host's start, so that an id of an earlier
  // host of this broker, which a brain may still send after a restart, names
  // nothing in this one, and a brain that resumes presence from the last seq
  // it saw still gets every event of this one.
  std::optional<std::uint64_t> first_conn_id{};
  std::optional<std::uint64_t> first_stream_id{};
  std::optional<std::uint64_t> first_presence_seq{};
};

}  // namespace mox::net::nethost
