// The meet reply a seed holder sends: a length checked against its limit
// before any body is read, then the body as an address. An address read
// writes back to JSON that reads as the same address, and every refusal
// names the step it failed at.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "meet_reply.hpp"
#include "mox/record/json.hpp"

namespace {

using namespace mox;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::span<const std::uint8_t, 4> head(data, 4);
  const std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                          (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  auto length = net::meet::reply_length(head);
  fuzz::check(length.has_value() == (n <= net::meet::kMaxReply), "the limit is 4096 bytes");
  if (!length) {
    fuzz::check(length.error() ==
                    net::meet::MeetError::protocol("meet reply too large: " + std::to_string(n)),
                "a long reply is refused by its length");
    return 0;
  }
  fuzz::check(*length == n, "the length is read big-endian");
  if (size - 4 < n) return 0;  // the stream would have ended before the body

  auto addr = net::meet::decode_addr(std::span(data + 4, n));
  if (!addr) {
    fuzz::check(addr.error().kind == net::meet::MeetError::Kind::Protocol &&
                    addr.error().text.starts_with("decode addr: "),
                "a body that is no address is a decode error");
    return 0;
  }
  const std::string written = record::json::dump_compact(net::endpoint::to_json(*addr));
  auto again = net::meet::decode_addr(bytes_of(written));
  fuzz::check(again.has_value() && *again == *addr, "an address written reads back the same");
  fuzz::check(record::json::dump_compact(net::endpoint::to_json(*again)) == written,
              "write, read, write gives the same text");
  return 0;
}
