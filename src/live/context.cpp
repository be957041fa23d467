/*
 * Rewrites a context file as one header line followed by the caller's text, or leaves it alone
 * when the precedence decision says so. The old header is used twice: its source and time feed the
 * decision, and its vector clock is carried into the new header. The decision comes before the
 * epoch counter is touched, so a suppressed write changes neither the counter nor the file.
 */
#include "mox/live/context.hpp"

#include <fmt/format.h>

#include <string>

#include "context_write.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/atomic.hpp"
#include "mox/store/epoch.hpp"
#include "mox/store/nodeid.hpp"

namespace mox::live::context {
namespace fs = std::filesystem;
using store::history::RoutingHeader;
using store::history::RoutingSource;
using store::history::VectorClock;
namespace {

// The node's public key in hex, read again on every write so that a key
// placed or removed meanwhile counts at once.
std::optional<std::string> node_id(const store::Home& home) {
  auto key = store::nodeid::load_node_key(home);
  if (!key) return std::nullopt;
  return proto::identity::pubkey_hex(proto::identity::verifying_key(*key));
}

}  // namespace

WriteOutcome should_suppress(const std::optional<RoutingHeader>& previous, RoutingSource source,
                             std::uint64_t now_ms, std::uint64_t window_ms) {
  // After an llm write has gone through, the stored source is no longer Direct, so further llm
  // writes pass here without any wait.
  if (source == RoutingSource::Direct || !previous || previous->source != RoutingSource::Direct)
    return WriteOutcome::written(now_ms);
  const std::uint64_t then = previous->routed_at_ms;
  // Unsigned subtraction would wrap to a huge value for a future direct time and let the write
  // through. With a direct write at 10000 and a window of 5000, an llm write at 14999 is
  // suppressed and one at 15000 is written.
  const std::uint64_t elapsed = now_ms > then ? now_ms - then : 0;
  if (elapsed < window_ms) return WriteOutcome::suppressed(then);
  return WriteOutcome::written(now_ms);
}

std::optional<RoutingHeader> read_header(const fs::path& file) {
  auto text = platform::text_file::read(file, {.max_bytes = kMaxContextBytes});
  if (!text) return std::nullopt;
  return RoutingHeader::parse_text(*text);
}

platform::IoResult<WriteOutcome> write_context(const store::Home& home, const fs::path& file,
                                               std::string_view text, RoutingSource source,
                                               std::uint64_t now_ms, std::uint64_t window_ms) {
  return write_context_with_vector(home, file, text, source, now_ms, window_ms, std::nullopt);
}

platform::IoResult<WriteOutcome> write_context_with_vector(
    const store::Home& home, const fs::path& file, std::string_view text, RoutingSource source,
    std::uint64_t now_ms, std::uint64_t window_ms, const std::optional<VectorClock>& incoming) {
  const std::optional<RoutingHeader> previous = read_header(file);
  const WriteOutcome decision = should_suppress(previous, source, now_ms, window_ms);
  if (decision.kind == WriteOutcome::Kind::Suppressed) {
    platform::diagnostic::print("PRECEDENCE_SUPPRESS:",
                                fmt::format("{} (llm write within {}ms of direct write @ {})",
                                            file.string(), window_ms, decision.ms));
    // A suppressed write is returned as a success, so callers must look at the kind to learn that
    // the file was not replaced.
    return decision;
  }

  VectorClock vector = previous ? previous->vector : VectorClock();
  // Merging comes before the bump, so this node's new counter lands in the combined clock.
  if (incoming) vector = VectorClock::merge(vector, *incoming);
  const std::optional<std::string> node = node_id(home);
  if (node) {
    // The counter is stored before the file names it, so no file ever
    // carries a value the machine has not kept.
    auto epoch = store::epoch::EpochCounter::load(home);
    auto next = epoch.bump();
    // Giving up here leaves the old file as it was.
    if (!next) return std::unexpected(std::move(next.error()));
    vector.bump(*node, *next);
  }

  const RoutingHeader header{source, now_ms, node, std::move(vector)};
  std::string content = header.render();
  content += '\n';
  content += text;
  if (auto written = store::atomic::write_atomic(file, content); !written)
    return std::unexpected(std::move(written.error()));
  return WriteOutcome::written(now_ms);
}

}  // namespace mox::live::context
