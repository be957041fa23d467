#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/record/record.hpp"

// Loading and saving the whole-file JSON records of the identity folder.
// Loading is all or nothing: any fault in the file reads as no record.
namespace mox::store::record_file {

namespace fs = std::filesystem;

// The largest store file read, far above any the store writes; a larger one
// reads as unreadable.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{8} << 20;

// The whole file as UTF-8 text, when it is a regular file of at most
// kMaxRecordBytes (links followed: the home is the user's own).
inline platform::IoResult<std::string> read_text(const fs::path& path) {
  return platform::text_file::read(path, {.max_bytes = kMaxRecordBytes});
}

// The record in the file, or none when the file is missing, not UTF-8, not
// exactly one JSON value, or not a valid record. A key given twice in one
// object, known or not and at any depth, makes the file unreadable unless
// `repeated` folds them.
template <record::Record R>
std::optional<R> load(const fs::path& path,
                      record::json::RepeatedKeys repeated = record::json::RepeatedKeys::Refuse) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  auto value = record::from_text<R>(*text, repeated);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Creates the file's parent folder with every missing ancestor, the parent
// itself owner-only, as identity material lives there; an existing parent of
// ours that is open to others is made owner-only.
platform::IoResult<> make_private_parent(const fs::path& path);

// make_private_parent, then replaces the file with the bytes, readable by the
// owner only.
platform::IoResult<> write_private(const fs::path& path, std::string_view bytes);

}  // namespace mox::store::record_file
