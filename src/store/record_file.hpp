#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/record/record.hpp"

// Loading and saving the whole-file JSON records of the identity folder.
// Loading is all or nothing: any fault in the file reads as no record.
namespace mox::store::record_file {

namespace fs = std::filesystem;

// One step from a JSON text's root: an object key or an array index.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

// The known keys of the record that sits at a path, or none where no record sits.
using KeysAt = std::function<std::vector<std::string_view>(const Path&)>;

// Whether an object holds one of its record's known keys twice. The reader
// folds repeats below the top level, so nested records are checked here.
bool repeats_known_key(std::string_view text, const KeysAt& keys_at);

// The record in the file, or none when the file is missing, not UTF-8, not
// exactly one JSON value, or not a valid record (a known key given twice in
// any record object included). Without `nested_keys_at` only the top level
// holds a record.
template <record::Record R>
std::optional<R> load(const fs::path& path, const KeysAt& nested_keys_at = {}) {
  const auto text = platform::text_file::read(path);
  if (!text) return std::nullopt;
  auto doc = record::json::parse_document(*text);
  if (!doc) return std::nullopt;
  auto value = record::read<R>(*doc);
  if (!value || (nested_keys_at && repeats_known_key(*text, nested_keys_at))) return std::nullopt;
  return std::move(*value);
}

// Creates the file's parent folder with every missing ancestor, the parent
// itself owner-only, as identity material lives there.
platform::IoResult<> make_private_parent(const fs::path& path);

// make_private_parent, then replaces the file with the bytes, readable by the
// owner only.
platform::IoResult<> write_private(const fs::path& path, std::string_view bytes);

}  // namespace mox::store::record_file
