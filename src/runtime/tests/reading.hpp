#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/record/toml.hpp"

// Reading a TOML text on both roads: as the parsed document, and as a value
// tree (what a profile overlay hands over). A result is the reader's own
// message without the position or key path around it, or "<ok>".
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

// A document that holds one T under the key `t`, for reading a section alone.
template <class T>
struct Under {
  std::optional<T> t;
  static constexpr std::string_view record_name = "Under";
  static constexpr auto record_fields() { return std::tuple{record::optional("t", &Under::t)}; }
};

struct Case {
  std::string text, message;
};

struct SplitCase {
  std::string text, document, tree;
};

// Each text gives the same message on both roads.
template <class T>
void expect_on_both_roads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(document_message<T>(c.text), c.message) << c.text;
    EXPECT_EQ(tree_message<T>(c.text), c.message) << c.text;
  }
}

template <class T>
void expect_per_road(const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(document_message<T>(c.text), c.document) << c.text;
    EXPECT_EQ(tree_message<T>(c.text), c.tree) << c.text;
  }
}

// Reads a text that must read on the document road.
template <class T>
T read_document(std::string_view text) {
  auto r = record::from_toml_text<T>(text);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

}  // namespace mox::runtime::testing
