// The adapter registry's record file, which anyone with the registry folder
// can change: a record read whose name the registry accepts names exactly one
// folder below the root, and its value tree reads back to the same record.
#include <cstdint>
#include <filesystem>

#include "fuzz_check.hpp"
#include "mox/record/toml.hpp"
#include "mox/runtime/registry.hpp"
#include "registry_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  using runtime::registry::AdapterRecord;
  namespace fs = std::filesystem;

  auto read = record::from_toml_text<AdapterRecord>(fuzz::as_text(data, size));
  if (!read) return 0;
  auto tree = record::to_toml(*read);
  if (tree) {
    auto back = record::read_toml_tree<AdapterRecord>(*tree);
    fuzz::check(back.has_value() && *back == *read, "a record's tree reads back equal");
  }
  if (!runtime::registry::names::is_plain_component(read->name)) return 0;
  const fs::path root = "/registry";
  const fs::path folder = root / read->name;
  fuzz::check(folder.parent_path() == root, "a record's name is one folder below the root");
  fuzz::check(folder.filename() == fs::path(read->name), "a record's folder is its name");
  return 0;
}
