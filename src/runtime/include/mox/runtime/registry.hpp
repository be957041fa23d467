#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/record/codec.hpp"
#include "mox/record/record.hpp"
#include "mox/record/toml_value.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/runtime/registry_error.hpp"

// The read side of the adapter registry: a folder with one sub-folder per
// registered adapter, holding its "record.toml", in copy mode its
// "manifest.toml", and its local profiles in "profiles/<profile>.toml". The
// root is the caller's (the home folder's "adapters"); nothing is kept in
// memory and nothing is written.
namespace mox::runtime::registry {

// The largest files read, each far above any real one: a larger file is
// read as an entry that cannot be read (an i/o error) and skipped as such.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

enum class RecordMode {
  Copy,     // the manifest lives in the adapter's registry folder
  Pointer,  // the manifest lives at `source_dir`
};

// "record.toml". Every key is required.
struct AdapterRecord {
  std::string name;  // one plain path component: its folder, and in copy mode its manifest's
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;  // a folder, or in pointer mode possibly the manifest file itself
  std::uint64_t registered_at_ms = 0;
  bool active = false;  // only active adapters are loaded

  static constexpr std::string_view record_name = "AdapterRecord";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &AdapterRecord::name),
                      record::required("kind", &AdapterRecord::kind),
                      record::required("mode", &AdapterRecord::mode),
                      record::required("source_dir", &AdapterRecord::source_dir),
                      record::required("registered_at_ms", &AdapterRecord::registered_at_ms),
                      record::required("active", &AdapterRecord::active)};
  }
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

struct RegisteredAdapter {
  AdapterRecord record;
  manifest::Manifest manifest;
};

// The readable records under the root, by name in byte order (equal names in
// listing order). A missing root, unreadable entries, folders without a record
// and corrupt records are left out without a word.
std::vector<AdapterRecord> list_records(const std::filesystem::path& root);

// The active adapters whose manifests load, in the order of list_records. An
// adapter whose manifest fails is left out with a line on standard error:
// "ADAPTER_SKIP:{name} — {error}".
std::vector<RegisteredAdapter> list_adapters(const std::filesystem::path& root);

// "<root>/<name>/record.toml". Names are single path components: another
// `name` is not registered, and a record whose own `name` is not one reads as
// corrupt, since copy mode would take it out of the root.
[[nodiscard]] std::expected<AdapterRecord, RegistryError> read_record(
    const std::filesystem::path& root, std::string_view name);

// The record's manifest, parsed and validated: in copy mode
// "<root>/<name>/manifest.toml"; in pointer mode "<source_dir>/manifest.toml"
// when `source_dir` is a folder, else `source_dir` itself.
[[nodiscard]] std::expected<manifest::Manifest, RegistryError> load_manifest(
    const std::filesystem::path& root, const AdapterRecord& record);

// An adapter spec, "name" or "name:profile", against a list from
// list_adapters, with the profile applied by resolve_profile.
[[nodiscard]] std::expected<manifest::Manifest, RegistryError> resolve_adapter(
    const std::vector<RegisteredAdapter>& adapters, const std::filesystem::path& root,
    std::string_view spec);

// No profile: a copy of the manifest. A profile the manifest ships: that one,
// whatever local file has the same name. Otherwise the local profile file.
[[nodiscard]] std::expected<manifest::Manifest, RegistryError> resolve_profile(
    const manifest::Manifest& manifest, const std::filesystem::path& root, std::string_view name,
    std::optional<std::string_view> profile);

// The table of "<root>/<name>/profiles/<profile>.toml". A profile name that
// could lead out of that folder (a path separator, white space, NUL, "." or
// "..") is refused before any path is made, and so is a `name` that is not a
// single path component (as not registered).
[[nodiscard]] std::expected<record::TomlValue, RegistryError> load_local_profile(
    const std::filesystem::path& root, std::string_view name, std::string_view profile);

}  // namespace mox::runtime::registry

namespace mox::record {

template <>
struct EnumNames<runtime::registry::RecordMode> {
  static constexpr std::array<std::string_view, 2> names{"copy", "pointer"};
};

}  // namespace mox::record
