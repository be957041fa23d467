#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "conn_writer.hpp"
#include "hosted_session.hpp"

// The "output" frame on the hot path: the chunk's copy is made before the
// session lock is taken, and the frame is written directly rather than
// through a JSON value, byte for byte what encode_frame gives for
// build_output_envelope.
namespace mox::broker {

Chunk copy_chunk(std::span<const std::uint8_t> bytes);

FrameBytes encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                               std::span<const std::uint8_t> bytes);

}  // namespace mox::broker
