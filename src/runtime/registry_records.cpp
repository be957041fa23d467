/*
 * Reads adapter records from the registry root, where each adapter has a folder with a
 * record.toml. Listing tries the single-record reader on every entry it walks and silently drops
 * those that fail, so stray files and broken records do not stop it.
 */
#include <algorithm>
#include <system_error>

#include "mox/platform/text_file.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/record/toml.hpp"
#include "mox/runtime/registry.hpp"
#include "registry_names.hpp"

namespace mox::runtime::registry {

namespace fs = std::filesystem;

std::expected<AdapterRecord, RegistryError> read_record(const fs::path& root,
                                                        std::string_view name) {
  // Nothing can be registered under a name that is no folder of the root.
  if (!names::is_plain_component(name))
    return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
  const fs::path path = root / name / "record.toml";
  if (!platform::text_file::exists(path))
    return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
  auto text = platform::text_file::read(path, {.max_bytes = kMaxRecordBytes});
  if (!text) return std::unexpected(RegistryError{RegistryError::Io{std::move(text.error())}});
  auto record = record::from_toml_text<AdapterRecord>(*text);
  // The name inside the file is checked as well, because a copied adapter's manifest path is later
  // built from it.
  if (!record || !names::is_plain_component(record->name))
    return std::unexpected(RegistryError{RegistryError::CorruptRecord{std::string(name)}});
  return std::move(*record);
}

std::vector<AdapterRecord> list_records(const fs::path& root) {
  std::vector<AdapterRecord> records;
  std::error_code error;
  // A root that cannot be opened gives an empty list, and an error during the walk ends it with
  // the records found so far.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = platform::text::from_utf8_lossy(it->path().filename().native());
    if (auto record = read_record(root, name)) records.push_back(std::move(*record));
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::stable_sort(records.begin(), records.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });
  return records;
}

}  // namespace mox::runtime::registry
