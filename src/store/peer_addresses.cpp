#include "mox/store/peer_addresses.hpp"

#include "record_file.hpp"

namespace mox::store::peer_addresses {

using Json = record::json::Value;

bool same_value(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// "addrs" is a map and its values any JSON: only the top level is a record,
// and of an id given twice the last value counts.
PeerAddrStore PeerAddrStore::load(const Home& home) {
  return record_file::load<PeerAddrStore>(home.peer_addresses_path(),
                                          record::json::RepeatedKeys::Fold)
      .value_or(PeerAddrStore{});
}

bool PeerAddrStore::update(std::string_view id, Json value) {
  const auto found = addrs.find(std::string(id));
  if (found != addrs.end()) {
    if (same_value(found->second, value)) return false;
    found->second = std::move(value);
    return true;
  }
  addrs.emplace(std::string(id), std::move(value));
  return true;
}

platform::IoResult<> PeerAddrStore::save(const Home& home) const {
  return record_file::write_private(home.peer_addresses_path(),
                                    record::json::dump_pretty(record::to_json(*this)));
}

platform::IoResult<> record(const Home& home, std::string_view id, Json value) {
  auto store = PeerAddrStore::load(home);
  if (!store.update(id, std::move(value))) return {};
  return store.save(home);
}

}  // namespace mox::store::peer_addresses
