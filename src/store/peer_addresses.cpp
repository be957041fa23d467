/*
 * Keeps a JSON value of addresses for each peer id in one file. Beside each parsed value, load
 * keeps the text it was written in, and render puts that text back, so entries that were not
 * updated keep their spelling when the file is saved. A changed value loses its old text and is
 * written from the parsed form.
 */
#include "mox/store/peer_addresses.hpp"

#include "mox/record/json_text.hpp"
#include "record_file.hpp"

namespace mox::store::peer_addresses {

using Json = record::json::Value;

// "addrs" is a map and its values any JSON: only the top level is a record,
// and of an id given twice the last value counts.
PeerAddrStore PeerAddrStore::load(const Home& home) {
  const auto text = record_file::read_text(home.peer_addresses_path());
  if (!text) return {};
  auto store = record::from_text<PeerAddrStore>(*text, record::json::RepeatedKeys::Fold);
  if (!store) return {};
  for (const auto& [key, addrs_text] : record::json::member_texts(*text)) {
    if (key != "addrs") continue;
    // A later text for the same id replaces the earlier, matching the folded record.
    for (const auto& [id, value_text] : record::json::member_texts(addrs_text))
      store->stored_texts.insert_or_assign(id, std::string(value_text));
  }
  return std::move(*store);
}

bool PeerAddrStore::update(std::string_view id, Json value) {
  const auto found = addrs.find(std::string(id));
  if (found != addrs.end()) {
    // An equal value counts as no change, which lets record skip the save and keeps the stored
    // text.
    if (record::json::same_value(found->second, value)) return false;
    found->second = std::move(value);
    // Without this, render would prefer the old text and the new value would not reach the file.
    stored_texts.erase(found->first);
    return true;
  }
  addrs.emplace(std::string(id), std::move(value));
  return true;
}

platform::IoResult<> PeerAddrStore::save(const Home& home) const {
  return record_file::save<PeerAddrStore>(home.peer_addresses_path(), render(*this),
                                          record::json::RepeatedKeys::Fold);
}

std::string render(const PeerAddrStore& store) {
  if (store.addrs.empty()) return "{\n  \"addrs\": {}\n}";
  std::string out = "{\n  \"addrs\": {";
  std::string_view separator = "\n    ";
  for (const auto& [id, value] : store.addrs) {
    out += separator;
    separator = ",\n    ";
    // Dumping the id as JSON adds the quotes and escapes what needs it.
    out += record::json::dump_compact(Json(id));
    out += ": ";
    const auto stored = store.stored_texts.find(id);
    out += record::json::indent_text(
        stored != store.stored_texts.end() ? stored->second : record::json::dump_compact(value), 2);
  }
  out += "\n  }\n}";
  return out;
}

platform::IoResult<> record(const Home& home, std::string_view id, Json value) {
  auto store = PeerAddrStore::load(home);
  if (!store.update(id, std::move(value))) return {};
  return store.save(home);
}

}  // namespace mox::store::peer_addresses
