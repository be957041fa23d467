/*
 * Turns peer address records into JSON and back, and endpoint ids into hex and back. Writing makes
 * one single-entry object per address, in the set's order. Reading sends text through the JSON
 * parser and the value through the record reader, which uses the two codec specialisations below
 * for ids and addresses; the list it yields then fills the set. A failure at any stage ends the
 * read and comes back as a message, so a partly read record is not returned.
 */
#include "mox/net/peer_addr.hpp"

#include <fmt/format.h>

#include <tuple>
#include <vector>

#include "mox/platform/hex.hpp"
#include "mox/record/record.hpp"

namespace mox::net::endpoint {

namespace identity = proto::identity;
namespace json = record::json;
using proto::identity::KeyBytes;

// Parsing the key is what validates the bytes; the id is then taken from the parsed key and not
// from the input.
std::expected<EndpointId, identity::IdentityError> endpoint_id_from_bytes(const KeyBytes& bytes) {
  auto key = identity::public_key_from_bytes(bytes);
  if (!key) return std::unexpected(key.error());
  return endpoint_id_of(*key);
}

EndpointId endpoint_id_of(const identity::PublicKey& key) {
  return EndpointId{identity::pubkey_bytes(key)};
}

std::string id_hex(const EndpointId& id) { return platform::hex::encode(id.bytes); }

namespace {

// Also passed to the message for an unknown kind. addr_json and read_addr spell the same names, so
// a new kind has to be added in all three places.
constexpr std::array<std::string_view, 3> kAddrKinds{"Relay", "Ip", "Custom"};

// An absolute URL's outline: a scheme, "://", and a rest without blanks or
// control characters. The QUIC endpoint judges the rest.
bool looks_like_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 == url.size()) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return false;
  for (char c : url.substr(0, sep))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  // The cast keeps bytes from 0x80 up from comparing as negative where char is signed, so
  // non-ASCII text passes.
  for (char c : url.substr(sep + 3))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

[[nodiscard]] record::Result<EndpointId> read_id(std::string_view text) {
  const auto bytes = platform::hex::decode(text);
  if (!bytes)
    return record::fail(identity::IdentityError{identity::IdentityError::BadHex{}}.to_string());
  // Has to come before the copy: longer input would run past the end of the fixed array, and
  // shorter input would leave zero bytes in the key.
  if (bytes->size() != identity::kKeyLen)
    return record::fail(identity::IdentityError{
        identity::IdentityError::BadLength{
            identity::kKeyLen,
            bytes->size()}}.to_string());
  KeyBytes key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  auto id = endpoint_id_from_bytes(key);
  if (!id) return record::fail(id.error().to_string());
  return *id;
}

// Expects a kind already matched against kAddrKinds: whatever is not Relay or Ip becomes a custom
// address, with its text unchecked.
[[nodiscard]] record::Result<TransportAddr> read_addr(std::string_view kind,
                                                      const std::string& text) {
  if (kind == "Relay") {
    if (!looks_like_url(text)) return record::fail(fmt::format("invalid relay URL `{}`", text));
    return RelayUrl{text};
  }
  if (kind == "Ip") {
    auto addr = parse_socket_addr(text);
    if (!addr) return record::fail("invalid socket address syntax");
    return *addr;
  }
  return CustomAddr{text};
}

json::Value addr_json(const TransportAddr& addr) {
  json::Value out = json::Value::object();
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RelayUrl>)
          json::append_new_key(out, "Relay", a.url);
        else if constexpr (std::is_same_v<A, SocketAddr>)
          json::append_new_key(out, "Ip", to_string(a));
        else
          json::append_new_key(out, "Custom", a.text);
      },
      addr);
  return out;
}

// The record as its reader sees it: the addresses still a list.
struct PeerAddrRecord {
  EndpointId id;
  // Filled in the order of the input, repeats included; peer_addr_from_json sorts and merges them.
  std::vector<TransportAddr> addrs;

  static constexpr std::string_view record_name = "PeerAddr";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &PeerAddrRecord::id),
                      record::required("addrs", &PeerAddrRecord::addrs)};
  }
};

}  // namespace

}  // namespace mox::net::endpoint

// The specialisations stand outside the endpoint namespace because C++ wants them in a namespace
// that encloses the primary template. They also have to precede peer_addr_from_json, whose record
// read would otherwise instantiate the primary template first.
template <>
struct mox::record::Codec<mox::net::endpoint::EndpointId> {
  static constexpr std::string_view expected() { return "an endpoint id in hex"; }
  template <class Node>
  [[nodiscard]] static Result<mox::net::endpoint::EndpointId> read(const Node& node) {
    if (node.kind() != NodeKind::String) return invalid_type(node, expected());
    return mox::net::endpoint::read_id(node.string_value());
  }
};

// An object of one entry whose key names the kind and whose value is the
// address as text.
template <>
struct mox::record::Codec<mox::net::endpoint::TransportAddr> {
  static constexpr std::string_view expected() { return "a transport address"; }
  template <class Node>
  [[nodiscard]] static Result<mox::net::endpoint::TransportAddr> read(const Node& node) {
    using mox::net::endpoint::kAddrKinds;
    if (node.kind() != NodeKind::Object) return invalid_type(node, expected());
    if (node.size() != 1) return fail("invalid value: map, expected map with a single key");
    // A placeholder that the callback replaces on each of its paths; the size check above ensures
    // that there is an entry to visit.
    Result<mox::net::endpoint::TransportAddr> out = fail("");
    node.for_each_entry([&](std::string_view key, const auto& value) {
      bool known = false;
      for (auto kind : kAddrKinds) known = known || kind == key;
      // The key is judged before the value is read, so {"Other": 5} reports the unknown kind and
      // not the wrong type of the value.
      if (!known) {
        out = fail(unknown_variant_message(key, kAddrKinds.data(), kAddrKinds.size()));
        return false;
      }
      auto text = Codec<std::string>::read(value);
      if (!text)
        out = std::unexpected(std::move(text.error()));
      else
        out = mox::net::endpoint::read_addr(key, *text);
      return false;
    });
    return out;
  }
};

namespace mox::net::endpoint {

namespace json = record::json;

json::Value to_json(const PeerAddr& addr) {
  json::Value addrs = json::Value::array();
  for (const auto& a : addr.addrs) addrs.push_back(addr_json(a));
  json::Value out = json::Value::object();
  json::append_new_key(out, "id", id_hex(addr.id));
  json::append_new_key(out, "addrs", std::move(addrs));
  return out;
}

std::expected<PeerAddr, std::string> peer_addr_from_json(const json::Value& value) {
  auto read = record::read<PeerAddrRecord>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  // Duplicates are judged after parsing: "[::1]:5" and "[0:0:0:0:0:0:0:1]:5" have the same bytes
  // and leave one element, while relay URLs are compared as plain text.
  return PeerAddr{read->id, {read->addrs.begin(), read->addrs.end()}};
}

std::expected<PeerAddr, std::string> peer_addr_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return peer_addr_from_json(*value);
}

}  // namespace mox::net::endpoint
