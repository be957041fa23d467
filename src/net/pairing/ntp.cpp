/*
 * Supplies the time for the pairing ceremony as the system clock plus a measured offset.
 * ceremony_now asks the process-wide cache, which calls query_servers when its value is too old;
 * that tries the servers in turn, each through one UDP exchange in sntp_exchange. Failures travel
 * up as an empty optional and become an offset of 0 in the cache. totp_step splits a count of
 * seconds into a step and the seconds already spent in it.
 */
#include "ntp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mox/platform/big_endian.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/proto/crypto.hpp"

namespace mox::net::ntp {
namespace {

constexpr std::uint64_t kSecsFrom1900To1970 = 2208988800;
constexpr std::size_t kPacketLen = 48;
constexpr std::size_t kOriginAt = 24;
constexpr std::size_t kTransmitAt = 40;
constexpr std::string_view kBuiltInServers[] = {"time.cloudflare.com:123", "pool.ntp.org:123"};

using Packet = std::array<std::uint8_t, kPacketLen>;

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoFree>;

// "host:port" as the first IPv4 address it resolves to.
std::optional<sockaddr_in> resolve(std::string_view server) {
  // Splits at the last colon: "pool.ntp.org:123" gives the host and port 123, while ":123" and
  // "host:" are refused because one side is empty.
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == server.size()) {
    return std::nullopt;
  }
  const std::string host(server.substr(0, colon));
  const std::string port(server.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return std::nullopt;
  const AddrinfoList found(list);
  if (!found) return std::nullopt;
  sockaddr_in addr{};
  // The hints ask for AF_INET only, so the address found has the size and layout of sockaddr_in.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  return addr;
}

// A client request whose transmit timestamp is random: the server echoes it
// as the origin of its reply, which tells the reply from any other datagram.
Packet request() {
  Packet packet{};
  packet[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  proto::crypto::random_bytes(std::span(packet).subspan(kTransmitAt, 8));
  return packet;
}

bool echoes(std::span<const std::uint8_t> reply, const Packet& sent) {
  // The size is tested first because a datagram may be short. The transmit field is the last 8
  // bytes of the 48, so comparing up to sent.end() covers exactly that field.
  return reply.size() >= kOriginAt + 8 &&
         std::equal(sent.begin() + kTransmitAt, sent.end(), reply.begin() + kOriginAt);
}

}  // namespace

OffsetCache::OffsetCache(MonotonicClock clock, OffsetQuery query)
    : clock_(std::move(clock)), query_(std::move(query)) {}

std::int64_t OffsetCache::offset(const ServerSetting& setting) {
  platform::LockGuard lock(mutex_);
  const auto now = clock_();
  // The setting is not compared: a call with another one gets the offset already held. After a
  // query at second 100, second 999 is still answered from the cache and second 1000 asks again.
  if (fetched_at_ && now - *fetched_at_ < kCacheLifetime) return offset_;
  // Set before the outcome is known, so a failed query is cached as 0 for the full lifetime and
  // the servers are not asked again on each call.
  fetched_at_ = now;
  offset_ = query_(setting).value_or(0);
  if (offset_ != 0) {
    platform::diagnostic::print(
        "NTP_TOTP_OFFSET: ",
        fmt::format("ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                    offset_));
  }
  return offset_;
}

void OffsetCache::reset(MonotonicClock clock) {
  platform::LockGuard lock(mutex_);
  clock_ = std::move(clock);
  offset_ = 0;
  fetched_at_.reset();
}

OffsetCache& process_cache() {
  static OffsetCache cache([] { return std::chrono::steady_clock::now(); }, query_servers);
  return cache;
}

std::uint64_t local_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // one.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTransmitAt + 4) return std::nullopt;
  const std::uint64_t secs = platform::big_endian::read(bytes.subspan(kTransmitAt, 4));
  // Smaller values would wrap in the unsigned subtraction. 3913056000 gives 1704067200. Only the
  // four bytes of whole seconds are read; the fraction after them is ignored.
  if (secs < kSecsFrom1900To1970) return std::nullopt;
  return secs - kSecsFrom1900To1970;
}

std::optional<std::uint64_t> sntp_exchange(std::string_view server,
                                           std::chrono::milliseconds timeout) {
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Set before the request is written, so neither sending nor receiving can block without limit.
  if (!platform::fd_io::bound_transfers(socket.get(), platform::fd_io::Transfers::Both, timeout))
    return std::nullopt;
  const auto addr = resolve(server);
  if (!addr) return std::nullopt;
  // Connected, the socket receives only what comes from the server's address.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::nullopt;
  }
  const Packet sent = request();
  if (!platform::fd_io::write_all(socket.get(), std::as_bytes(std::span(sent))))
    return std::nullopt;
  // Fixed once outside the loop, so unrelated datagrams are skipped without lengthening the wait.
  const auto deadline = platform::fd_io::Clock::now() + timeout;
  for (;;) {
    Packet reply{};
    const auto n = platform::fd_io::read_some_until(
        socket.get(), std::as_writable_bytes(std::span(reply)), deadline);
    if (!n) return std::nullopt;
    const auto received = std::span(reply).first(*n);
    // A reply that matches ends the exchange even when parse_reply rejects it; only one that does
    // not match leads to another read.
    if (echoes(received, sent)) return parse_reply(received);
  }
}

std::optional<std::int64_t> query_servers(const ServerSetting& setting) {
  if (setting == "off") return std::nullopt;
  const std::vector<std::string> servers =
      setting ? std::vector{*setting}
              : std::vector<std::string>(std::begin(kBuiltInServers), std::end(kBuiltInServers));
  for (const auto& server : servers) {
    const auto server_secs = sntp_exchange(server, kExchangeTimeout);
    if (!server_secs) continue;
    // Read after the reply has arrived, so the time spent waiting for it is not counted as clock
    // error. Server 1000 against local 1007 gives -7: the system clock is ahead.
    const auto local = local_unix_secs();
    return static_cast<std::int64_t>(*server_secs) - static_cast<std::int64_t>(local);
  }
  return std::nullopt;
}

std::int64_t cached_offset(const ServerSetting& setting) { return process_cache().offset(setting); }

std::uint64_t ceremony_now(const ServerSetting& setting) {
  const auto local = local_unix_secs();
  const auto offset = cached_offset(setting);
  if (offset < 0) {
    // Negating the lowest int64 directly would overflow, so 1 is added before the negation and
    // again after it: -7 becomes 6, then 7. Local 1000 gives 993, and local 5 stops at 0.
    const auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return local < back ? 0 : local - back;
  }
  const auto ahead = static_cast<std::uint64_t>(offset);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction, since local + ahead could wrap before any test; the result stops at
  // the maximum.
  return local > max - ahead ? max : local + ahead;
}

}  // namespace mox::net::ntp

namespace mox::net::meet {

// Second 95 is step 3 with remainder 5, so 25 seconds of that step are left.
TotpStep totp_step(std::uint64_t seconds) { return {seconds / 30, seconds % 30}; }

}  // namespace mox::net::meet
