// The strict JSON reader against nlohmann's own strict parser: the same texts
// accepted (less the byte-order mark, the depth limit and bytes after a NUL,
// which ours refuses on purpose), the same value, and a written value reads
// back equal.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/record/json.hpp"

namespace {

// nlohmann's reader takes a NUL byte outside a string for the end of the
// text, so it accepts "0\0junk" as 0; ours refuses the bytes after the value.
bool stops_at_nul(std::string_view text, const mox::record::json::Value& theirs) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return false;
  const auto before = mox::record::json::Value::parse(text.substr(0, nul), nullptr, false);
  return !before.is_discarded() && before == theirs;
}

}  // namespace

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
                                    ours.error().message.starts_with("recursion limit exceeded") ||
                                    stops_at_nul(text, theirs);
    fuzz::check(refused_on_purpose, "what a strict parser accepts we accept");
  }

  auto doc = json::parse_document(text);
  fuzz::check(doc.has_value() == ours.has_value(), "a document reads where a value does");
  if (doc) fuzz::check(std::move(*doc).into_value() == *ours, "a document folds to the value");
  return 0;
}
