#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "mox/platform/io_error.hpp"
#include "mox/record/json.hpp"
#include "mox/record/record.hpp"
#include "mox/store/home.hpp"

// The last known address of each peer endpoint, in identity/peer-addrs.json.
// The addresses are the peer network's own JSON values, kept as given.
namespace mox::store::peer_addresses {

struct PeerAddrStore {
  std::map<std::string, record::json::Value> addrs;  // written in byte order of the ids
  // The text of each value as the file held it, written back as it was until
  // the value is replaced, so that a number keeps its exact form (1e300, -0).
  std::map<std::string, std::string> stored_texts;

  static constexpr std::string_view record_name = "PeerAddrStore";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("addrs", &PeerAddrStore::addrs)};
  }

  // The home's record; never fails: a missing or faulty file reads as the empty store.
  static PeerAddrStore load(const Home& home);

  // Sets the entry; false, and nothing changed, when it already held an equal
  // value (record::json::same_value).
  bool update(std::string_view id, record::json::Value value);

  [[nodiscard]] platform::IoResult<> save(const Home& home) const;
};

// The file's text: pretty, two-space indent, stored values as they were read.
std::string render(const PeerAddrStore& store);

// Load, update, and save only when the entry changed, so an unchanged file
// keeps its modification time.
[[nodiscard]] platform::IoResult<> record(const Home& home, std::string_view id,
                                          record::json::Value value);

}  // namespace mox::store::peer_addresses
