// The network's readers of peer addresses, from requests, stores and peers:
// a socket address read holds no NUL and its standard text reads back to it;
// an address record read is written as JSON that reads back to the same
// record, its id a valid key. The first byte picks the reader; the rest is
// the text.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/net/peer_addr.hpp"
#include "mox/proto/identity.hpp"
#include "mox/record/json.hpp"

namespace {

using namespace mox;
namespace endpoint = net::endpoint;

void read_socket_addr(std::string_view text) {
  const auto addr = endpoint::parse_socket_addr(text);
  if (!addr) return;
  fuzz::check(text.find('\0') == std::string_view::npos, "an address read holds no NUL");
  const auto again = endpoint::parse_socket_addr(endpoint::to_string(*addr));
  fuzz::check(again == addr, "the standard text reads back to the address");
}

void read_peer_addr(std::string_view text) {
  const auto addr = endpoint::peer_addr_from_text(text);
  if (!addr) {
    fuzz::check(!addr.error().empty(), "a refusal has a message");
    return;
  }
  fuzz::check(proto::identity::public_key_from_bytes(addr->id.bytes).has_value(),
              "the id is a valid key");
  const auto written = endpoint::to_json(*addr);
  const auto back = endpoint::peer_addr_from_json(written);
  fuzz::check(back.has_value() && *back == *addr, "the JSON written reads back to the record");
  const auto from_text = endpoint::peer_addr_from_text(record::json::dump_compact(written));
  fuzz::check(from_text.has_value() && *from_text == *addr, "the text written reads back too");
  for (const auto& transport : addr->addrs) {
    if (const auto* ip = std::get_if<endpoint::SocketAddr>(&transport))
      fuzz::check(endpoint::parse_socket_addr(endpoint::to_string(*ip)) == *ip,
                  "each IP address reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    read_socket_addr(text);
  else
    read_peer_addr(text);
  return 0;
}
