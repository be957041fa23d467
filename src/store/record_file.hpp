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
[[nodiscard]] inline platform::IoResult<std::string> read_text(const fs::path& path) {
  return platform::text_file::read(path, {.max_bytes = kMaxRecordBytes});
}

// What a record file holds.
template <record::Record R>
struct Loaded {
  std::optional<R> record;
  bool damaged = false;  // a file is there, and it reads as no record
};

// The record in the file; none when nothing but a file is there (a folder, a
// FIFO), or nothing at all; none, and damaged, when the file cannot be read,
// is too large, not UTF-8, not exactly one JSON value, or not a valid record.
// A key given twice in one object, known or not and at any depth, makes the
// file unreadable unless `repeated` folds them.
template <record::Record R>
Loaded<R> read(const fs::path& path,
               record::json::RepeatedKeys repeated = record::json::RepeatedKeys::Refuse) {
  const auto text = read_text(path);
  if (!text) {
    const platform::IoErrorKind kind = text.error().kind;
    return {std::nullopt,
            kind != platform::IoErrorKind::NotFound && kind != platform::IoErrorKind::InvalidInput};
  }
  auto value = record::from_text<R>(*text, repeated);
  if (!value) return {std::nullopt, true};
  return {std::move(*value), false};
}

// The record in the file, or none (read).
template <record::Record R>
std::optional<R> load(const fs::path& path,
                      record::json::RepeatedKeys repeated = record::json::RepeatedKeys::Refuse) {
  return read<R>(path, repeated).record;
}

// Creates the file's parent folder with every missing ancestor, the parent
// itself owner-only, as identity material lives there; an existing parent of
// ours that is open to others is made owner-only.
[[nodiscard]] platform::IoResult<> make_private_parent(const fs::path& path);

// make_private_parent, then replaces the file with the bytes, readable by the
// owner only.
[[nodiscard]] platform::IoResult<> write_private(const fs::path& path, std::string_view bytes);

// Sets the file aside as "{path}.damaged" (or ".damaged.N", never replacing
// one kept earlier) and says so on stderr: "RECORD_DAMAGED:{path}: kept as {aside}".
[[nodiscard]] platform::IoResult<> keep_damaged(const fs::path& path);

// write_private of a record's text. A damaged file there is kept first: it
// read as empty, so the new text alone would silently drop what it held.
template <record::Record R>
[[nodiscard]] platform::IoResult<> save(
    const fs::path& path, std::string_view bytes,
    record::json::RepeatedKeys repeated = record::json::RepeatedKeys::Refuse) {
  if (read<R>(path, repeated).damaged)
    if (auto kept = keep_damaged(path); !kept) return kept;
  return write_private(path, bytes);
}

}  // namespace mox::store::record_file
