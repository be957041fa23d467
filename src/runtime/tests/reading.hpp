#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "mox/record/toml.hpp"

// Reads T from a TOML text on both roads: as the parsed document, and as a
// value tree (what a profile overlay hands over). The result is the reader's
// own message without the position or key path around it, or "<ok>".
namespace mox::runtime::testing {

inline std::string bare_message(const std::string& message) {
  if (auto in = message.find("\nin `"); in != std::string::npos) return message.substr(0, in);
  return message.substr(message.rfind('\n') + 1);
}

template <class T>
std::string document_message(std::string_view text) {
  auto r = record::from_toml_text<T>(text);
  return r ? "<ok>" : bare_message(r.error().message);
}

template <class T>
std::string tree_message(std::string_view text) {
  auto root = record::parse_toml(text);
  if (!root) return "syntax: " + root.error().message;
  auto r = record::read_toml_tree<T>(*root);
  return r ? "<ok>" : bare_message(r.error().message);
}

// Reads a text that must read on the document road.
template <class T>
T read_document(std::string_view text) {
  auto r = record::from_toml_text<T>(text);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

}  // namespace mox::runtime::testing
