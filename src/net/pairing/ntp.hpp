#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// The ceremony clock: the system clock corrected by the offset that one SNTP
// query measured against a time server, cached for the process for 900 s.
// The system clock itself is never changed; without an answer the offset is 0.
namespace mox::net::ntp {

// MOX_NTP_SERVER as the process's edge read it (pairhost::ntp_server_from_env):
// "off" sends nothing; any other text is the one server ("host:port"); none
// (unset or not valid Unicode): the two built-in servers are tried in order.
using ServerSetting = std::optional<std::string>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using OffsetQuery = std::function<std::optional<std::int64_t>(const ServerSetting&)>;

inline constexpr std::chrono::seconds kCacheLifetime{900};
inline constexpr std::chrono::milliseconds kExchangeTimeout{1500};

// One offset, kept for kCacheLifetime from the start of the query that found
// it. The lock is held across the query, so concurrent readers wait for it.
class OffsetCache {
 public:
  OffsetCache(MonotonicClock clock, OffsetQuery query);

  // Prints "NTP_TOTP_OFFSET: …" for each query that found an offset other than 0.
  // A query asks the servers of `setting`.
  std::int64_t offset(const ServerSetting& setting);
  // Back to the starting state (offset 0, never queried), with this clock.
  void reset(MonotonicClock clock);

 private:
  platform::Mutex mutex_;
  MonotonicClock clock_ MOX_GUARDED_BY(mutex_);
  const OffsetQuery query_;
  std::int64_t offset_ MOX_GUARDED_BY(mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_ MOX_GUARDED_BY(mutex_);
};

// The process's cache, asking query_servers on the steady clock.
OffsetCache& process_cache();

std::uint64_t ceremony_now(const ServerSetting& setting);
std::int64_t cached_offset(const ServerSetting& setting);
std::optional<std::int64_t> query_servers(const ServerSetting& setting);
// One request to "host:port" and the server's Unix seconds from the reply that
// echoes it; none on any failure.
std::optional<std::uint64_t> sntp_exchange(std::string_view server,
                                           std::chrono::milliseconds timeout);
// The transmit seconds of a reply of at least 44 bytes, as Unix seconds.
std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> bytes);
std::uint64_t local_unix_secs();

}  // namespace mox::net::ntp

namespace mox::net::meet {

struct TotpStep {
  std::uint64_t step = 0;
  std::uint64_t remainder = 0;  // 0 to 29
  friend bool operator==(const TotpStep&, const TotpStep&) = default;
};

// The 30-second step of the pairing code.
TotpStep totp_step(std::uint64_t seconds);

}  // namespace mox::net::meet
