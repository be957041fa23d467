/*
 * Checks how an endpoint address, an id plus a set of relay, IP and custom addresses, is written
 * to JSON and read back. Most cases are table rows: a text goes through the parser and the result
 * is compared by value, by size or by its exact error string, so the wording of errors is part of
 * what these tests fix. Ids come from the test support as numbered keys, so equal numbers must
 * give equal ids.
 */
#include "mox/net/peer_addr.hpp"

#include <gtest/gtest.h>

#include "mox/testkit/net_test_support.hpp"

namespace mox::net::endpoint {
namespace json = record::json;
namespace {

using testing::id;
using testing::invalid_id;
using testing::ip;

std::string compact(const PeerAddr& addr) { return json::dump_compact(to_json(addr)); }

TEST(PeerAddr, WritesTheSetInItsOrder) {
  PeerAddr addr{id(1),
                {CustomAddr{"c"}, ip("[::1]:5"), ip("192.0.2.2:1"), ip("192.0.2.1:9"),
                 RelayUrl{"https://b.example/"}, RelayUrl{"https://a.example/"},
                 ip("[2001:db8::1]:443"), ip("192.0.2.1:2"), ip("127.0.0.1:7")}};
  EXPECT_EQ(compact(addr),
            R"({"id":")" + id_hex(id(1)) +
                R"(","addrs":[{"Relay":"https://a.example/"},{"Relay":"https://b.example/"},)"
                R"({"Ip":"127.0.0.1:7"},{"Ip":"192.0.2.1:2"},{"Ip":"192.0.2.1:9"},)"
                R"({"Ip":"192.0.2.2:1"},{"Ip":"[::1]:5"},{"Ip":"[2001:db8::1]:443"},)"
                R"({"Custom":"c"}]})");
}

TEST(PeerAddr, ReadsAnyOrderCollapsesDuplicatesAndRoundTrips) {
  const std::string hex = id_hex(id(2));
  struct Row {
    std::string addrs;
    std::size_t count;
  };
  // The count is the size after duplicates collapse. "[::1]:5" and "[0:0::1]:5" spell one address,
  // so that row gives 1. In the last row the two custom entries become one and the port "05" is
  // accepted, which gives 2.
  const Row rows[] = {
      {R"([])", 0},
      {R"([{"Ip":"[::1]:5"},{"Ip":"[0:0::1]:5"}])", 1},
      {R"([{"Ip":"127.0.0.1:5"},{"Relay":"https://r.example/"},{"Ip":"127.0.0.1:5"}])", 2},
      {R"([{"Custom":"x"},{"Custom":"x"},{"Ip":"127.0.0.1:05"}])", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.addrs);
    auto addr = peer_addr_from_text(R"({"id":")" + hex + R"(","addrs":)" + row.addrs + "}");
    // Ends the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(addr) << addr.error();
    EXPECT_EQ(addr->id, id(2));
    EXPECT_EQ(addr->addrs.size(), row.count);
    EXPECT_EQ(addr->empty(), row.count == 0);
    EXPECT_EQ(peer_addr_from_json(to_json(*addr)), addr);
  }
  // The same keys in the other order: "addrs" may come before "id".
  auto upper = peer_addr_from_text(R"({"addrs":[],"id":")" + hex + R"("})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->id, id(2));
}

TEST(PeerAddr, IpAddressTexts) {
  struct Row {
    std::string_view text, written;
  };
  // The written form is normalised: 2001:DB8:0:0::1 becomes lower case with its zeros folded into
  // "::". Both ends of the port range, 0 and 65535, are accepted.
  const Row good[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"[::1]:5", "[::1]:5"},
      {"[2001:DB8:0:0::1]:65535", "[2001:db8::1]:65535"},
      {"[::ffff:1.2.3.4]:0", "[::ffff:1.2.3.4]:0"},
  };
  for (const auto& row : good) {
    auto addr = parse_socket_addr(row.text);
    ASSERT_TRUE(addr) << row.text;
    EXPECT_EQ(to_string(*addr), row.written);
  }
  // Each text breaks the syntax, for instance by a missing port, a port above 65535, a sign, a
  // leading zero in an octet or a scope id. The last one needs its explicit length of 10: built
  // from the pointer alone, the view would stop at the NUL and merely repeat the first case.
  const std::string_view refused[] = {"1.2.3.4",
                                      "::1:5",
                                      "[::1]",
                                      "[::1]:",
                                      "1.2.3.4:65536",
                                      "1.2.3.4:+5",
                                      "1.2.3:4",
                                      "01.2.3.4:5",
                                      "[1.2.3.4]:5",
                                      "[::1%2]:5",
                                      "1.2.3.4 :5",
                                      "host:5",
                                      std::string_view("1.2.3.4\0:5", 10)};
  for (auto bad : refused) EXPECT_FALSE(parse_socket_addr(bad)) << bad;
}

TEST(PeerAddr, RefusedForms) {
  const std::string hex = id_hex(id(3));
  const std::string bad_point = id_hex(invalid_id());
  struct Row {
    std::string text, error;
  };
  // Dropping two hex digits leaves 62, hence "got 31" bytes. Putting "zz" in their place restores
  // the length but not the digits, and an extra "0" makes the count odd; both are reported as
  // invalid hex.
  const Row rows[] = {
      {R"({"id":")" + bad_point + R"(","addrs":[]})", "invalid ed25519 public key"},
      {R"({"id":")" + hex.substr(2) + R"(","addrs":[]})", "bad length: expected 32 bytes, got 31"},
      {R"({"id":"zz)" + hex.substr(2) + R"(","addrs":[]})", "invalid hex"},
      {R"({"id":")" + hex + R"(0","addrs":[]})", "invalid hex"},
      {R"({"id":7,"addrs":[]})", "invalid type: integer `7`, expected an endpoint id in hex"},
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":")" + hex + R"("})", "missing field `addrs`"},
      {R"({"id":")" + hex + R"(","addrs":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":")" + hex + R"(","addrs":[{}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"https://r/"}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":")" + hex + R"(","addrs":[{"Tcp":"1.2.3.4:5"}]})",
       "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {R"({"id":")" + hex + R"(","addrs":["Ip"]})",
       R"(invalid type: string "Ip", expected a transport address)"},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"1.2.3.4"}]})", "invalid socket address syntax"},
      {R"({"id":")" + hex + R"(","addrs":[{"Relay":"relay.example"}]})",
       "invalid relay URL `relay.example`"},
      {R"({"id":")" + hex + R"(","addrs":[{"Relay":"https://a b/"}]})",
       "invalid relay URL `https://a b/`"},
      {"null", "invalid type: null, expected struct PeerAddr"},
      {"{", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& row : rows) {
    auto addr = peer_addr_from_text(row.text);
    ASSERT_FALSE(addr) << row.text;
    EXPECT_EQ(addr.error(), row.error) << row.text;
  }
}

}  // namespace
}  // namespace mox::net::endpoint
