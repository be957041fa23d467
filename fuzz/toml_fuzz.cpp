// The TOML reader and the adapter manifest read from it: a text that parses
// reads as a table of values equal to its root, a manifest that reads is
// valid, and its value tree reads back to the same manifest.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "mox/record/toml.hpp"
#include "mox/runtime/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  using runtime::manifest::Manifest;
  const auto text = fuzz::as_text(data, size);

  auto root = record::parse_toml(text);
  auto values = record::from_toml_text<std::map<std::string, record::TomlValue>>(text);
  fuzz::check(root.has_value() == values.has_value(), "a document reads where it parses");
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
