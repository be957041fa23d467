#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mox/live/context.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"
#include "mox/store/routing_header.hpp"

// Reading a context file's header, the precedence rule, and the writes.
namespace mox::live::context {

// The largest context file whose header is read: twice the largest note. A
// larger file counts as one without a header.
inline constexpr std::size_t kMaxContextBytes = std::size_t{8} << 20;

// The precedence rule. Only an llm write over a direct one is ever held
// back, and only while less than `window_ms` (strictly) has passed since it;
// a direct time later than now counts as no time passed.
WriteOutcome should_suppress(const std::optional<store::history::RoutingHeader>& previous,
                             store::history::RoutingSource source, std::uint64_t now_ms,
                             std::uint64_t window_ms);

// The header of the file's first line; none when the file cannot be read as
// UTF-8 text (as a regular file of at most kMaxContextBytes) or its first
// line is no header.
std::optional<store::history::RoutingHeader> read_header(const std::filesystem::path& file);

// Replaces `file` (whose folder must exist) with the header and `text`
// unchanged, unless the precedence rule holds it back. With a node key in the
// home, the epoch counter is advanced (and stored) first and the header
// carries the node and its counter in the vector clock.
[[nodiscard]] platform::IoResult<WriteOutcome> write_context(
    const store::Home& home, const std::filesystem::path& file, std::string_view text,
    store::history::RoutingSource source, std::uint64_t now_ms, std::uint64_t window_ms);

// The same, with the counters of an incoming clock merged into the file's.
[[nodiscard]] platform::IoResult<WriteOutcome> write_context_with_vector(
    const store::Home& home, const std::filesystem::path& file, std::string_view text,
    store::history::RoutingSource source, std::uint64_t now_ms, std::uint64_t window_ms,
    const std::optional<store::history::VectorClock>& incoming);

}  // namespace mox::live::context
