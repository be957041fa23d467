/*
 * Turns messages for the binary into compact JSON text and its answers back into key commands. On
 * the way out, the variant's current member picks a to_json overload; on the way in, a parsed
 * object's entries are tried against one command form after another. Unreadable JSON yields the
 * parser's message, and JSON that fits no form a fixed one.
 */
#include "translation_lines.hpp"

#include <optional>

#include "mox/record/json.hpp"

namespace mox::broker::translation {
namespace json = record::json;
namespace {

// Callers add their own keys to the returned object, so "type" stays ahead of them.
json::Value typed(std::string_view type) {
  json::Value object = json::Value::object();
  json::append_new_key(object, "type", std::string(type));
  return object;
}

json::Value to_json(const InitLine& line) {
  auto object = typed("init");
  json::append_new_key(object, "endpoint_id", line.endpoint_id);
  json::append_new_key(object, "node", line.node);
  return object;
}

json::Value to_json(const EventLine& line) {
  auto object = typed("event");
  json::append_new_key(object, "envelope", line.envelope);
  return object;
}

json::Value to_json(const InputLine&) { return typed("input"); }

// The value of `key` when it occurs exactly once; a repeat spoils the form.
const json::Value* single(const json::Entries& entries, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : entries) {
    if (name != key) continue;
    if (found) return nullptr;
    found = &value;
  }
  return found;
}

// The order decides when several forms fit: {"text":"b","key":"a"} is a Key. A key that is
// repeated or has the wrong type just passes the turn on, so {"key":5,"text":"b"} is a Text.
std::optional<KeyCmd> first_fitting_form(const json::Entries& entries) {
  if (auto v = single(entries, "key"); v && v->is_string()) return Key{v->get<std::string>()};
  if (auto v = single(entries, "text"); v && v->is_string()) return Text{v->get<std::string>()};
  if (auto v = single(entries, "delay_ms"); v && v->is_number_unsigned())
    return Delay{v->get<std::uint64_t>()};
  if (auto v = single(entries, "commit"); v && v->is_boolean()) return Commit{};
  return std::nullopt;
}

}  // namespace

std::string encode_line(const ToBinary& message) {
  return json::dump_compact(std::visit([](const auto& line) { return to_json(line); }, message));
}

std::expected<KeyCmd, std::string> read_key_cmd(std::string_view line) {
  auto document = json::parse_document(line);
  if (!document) return std::unexpected(document.error().message);
  if (!document->is_object) return std::unexpected(std::string(kNoKeyCmdForm));
  auto command = first_fitting_form(document->entries);
  if (!command) return std::unexpected(std::string(kNoKeyCmdForm));
  return std::move(*command);
}

}  // namespace mox::broker::translation
