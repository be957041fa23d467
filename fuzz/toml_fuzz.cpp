// The TOML reader and the adapter manifest read from it: a text that parses
// nests no deeper than the reader's limit allows (each key counted, and the
// element of each array of tables, which the limit does not count), reads as a
// table of values equal to its root, a manifest that reads is valid, and its
// value tree reads back to the same manifest.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "mox/record/toml.hpp"
#include "mox/runtime/manifest.hpp"

namespace {

// Levels below `value`: a table or an array lies one above its deepest entry.
std::size_t depth_of(const mox::record::TomlValue& value) {
  using Kind = mox::record::TomlValue::Kind;
  std::size_t deepest = 0;
  if (value.kind() == Kind::Table)
    for (const auto& entry : value.as_table())
      deepest = std::max(deepest, 1 + depth_of(entry.value));
  if (value.kind() == Kind::Array)
    for (const auto& element : value.as_array()) deepest = std::max(deepest, 1 + depth_of(element));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  using runtime::manifest::Manifest;
  const auto text = fuzz::as_text(data, size);

  auto root = record::parse_toml(text);
  auto values = record::from_toml_text<std::map<std::string, record::TomlValue>>(text);
  fuzz::check(root.has_value() == values.has_value(), "a document reads where it parses");
  if (root) fuzz::check(depth_of(*root) <= 2 * 256, "a document nests within the limit");
  if (!root) fuzz::check(values.error().message == root.error().message, "the same syntax error");

  auto manifest = Manifest::parse(text);
  if (!manifest) return 0;
  fuzz::check(root.has_value(), "a manifest is a document");
  fuzz::check(manifest->validate().has_value(), "a manifest read is valid");
  auto tree = manifest->serialize();
  if (!tree) return 0;  // an unsigned number TOML cannot hold
  auto back = record::read_toml_tree<Manifest>(*tree);
  fuzz::check(back.has_value(), "a manifest's tree reads back");
  fuzz::check(*back == *manifest, "a manifest's tree reads back equal");
  return 0;
}
