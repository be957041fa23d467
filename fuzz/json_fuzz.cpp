// The strict JSON reader against nlohmann's own strict parser: the same texts
// accepted (less the byte-order mark and the depth limit, which ours refuses
// on purpose), the same value, and a written value reads back equal.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.hpp"
#include "mox/record/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  namespace json = record::json;
  const auto text = fuzz::as_text(data, size);

  auto ours = json::parse(text);
  const auto theirs = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (ours) {
    fuzz::check(!theirs.is_discarded(), "what we accept a strict parser accepts");
    fuzz::check(*ours == theirs, "the same value as a strict parser");
    const std::string compact = json::dump_compact(*ours);
    auto again = json::parse(compact);
    fuzz::check(again.has_value() && *again == *ours, "a compact text reads back equal");
    auto pretty = json::parse(json::dump_pretty(*ours));
    fuzz::check(pretty.has_value() && *pretty == *ours, "a pretty text reads back equal");
  } else if (!theirs.is_discarded()) {
    const bool refused_on_purpose = text.starts_with("\xEF\xBB\xBF") ||
                                    ours.error().message.starts_with("recursion limit exceeded");
    fuzz::check(refused_on_purpose, "what a strict parser accepts we accept");
  }

  auto doc = json::parse_document(text);
  fuzz::check(doc.has_value() == ours.has_value(), "a document reads where a value does");
  if (doc) fuzz::check(std::move(*doc).into_value() == *ours, "a document folds to the value");
  return 0;
}
