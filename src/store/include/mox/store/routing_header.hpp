#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The one-line header at the top of every context file:
//   <!-- mox:source=direct mox:routed_at_ms=1700 mox:node=east mox:vector=a:1,east:3 -->
// It records where the text came from, when it was routed, which node wrote it
// and the writers' counters.
namespace mox::store::history {

class RoutingSource {
 public:
  enum Value : std::uint8_t { Direct, Llm };

  constexpr RoutingSource(Value value) : value_(value) {}  // NOLINT: implicit on purpose

  // Exactly "direct" or "llm".
  static std::optional<RoutingSource> parse(std::string_view text);
  std::string_view as_str() const;
  constexpr Value value() const { return value_; }

  friend bool operator==(RoutingSource, RoutingSource) = default;

 private:
  Value value_;
};

// Counters by node id, kept in byte order of the ids.
class VectorClock {
 public:
  using Entries = std::map<std::string, std::uint64_t>;

  VectorClock() = default;
  explicit VectorClock(Entries entries) : entries_(std::move(entries)) {}

  // "KEY:N,KEY:N"; items that do not read as a key and a u64 are skipped, and
  // a later item replaces an earlier one of the same key. Never fails.
  static VectorClock parse(std::string_view text);
  // Entries in key order as "KEY:N" joined by ","; empty for the empty clock.
  std::string render() const;

  // The node's entry becomes at least `n`; an absent node is inserted even for 0.
  void bump(std::string_view node, std::uint64_t n);
  // A copy of `a` with every entry of `b` raised to the larger value.
  static VectorClock merge(const VectorClock& a, const VectorClock& b);

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const VectorClock&, const VectorClock&) = default;

 private:
  Entries entries_;
};

struct RoutingHeader {
  RoutingSource source = RoutingSource::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  VectorClock vector;

  // The header line, without a line end.
  std::string render() const;
  // A header only when the line is one comment with a valid source and time;
  // unknown tokens are ignored and a later token replaces an earlier one.
  static std::optional<RoutingHeader> parse(std::string_view line);
  // The header of the text's first line.
  static std::optional<RoutingHeader> parse_text(std::string_view text);

  friend bool operator==(const RoutingHeader&, const RoutingHeader&) = default;
};

}  // namespace mox::store::history
