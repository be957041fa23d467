// The reader of a time server's reply: a reply reads exactly when it holds the
// transmit seconds (bytes 40 to 43, big-endian, from 1900) and they are not
// before 1970, and the time read is those seconds from 1970.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ntp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kUnixEpochIn1900 = 2208988800;
  const auto secs = mox::net::ntp::parse_reply(std::span<const std::uint8_t>(data, size));
  if (size < 44) {
    mox::fuzz::check(!secs, "a reply too short for its transmit time does not read");
    return 0;
  }
  const std::uint64_t transmit = std::uint64_t{data[40]} << 24 | std::uint64_t{data[41]} << 16 |
                                 std::uint64_t{data[42]} << 8 | data[43];
  mox::fuzz::check(secs.has_value() == (transmit >= kUnixEpochIn1900),
                   "a reply reads exactly when its time is after 1970");
  if (secs) mox::fuzz::check(*secs + kUnixEpochIn1900 == transmit, "the time read is Unix seconds");
  return 0;
}
