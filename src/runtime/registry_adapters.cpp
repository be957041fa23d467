/*
 * Loads the manifests of registered adapters and resolves a spec such as "tool:fast" to a single
 * manifest. A record leads to its manifest, either inside the registry root or wherever a
 * pointer's source lies. Resolving searches an already loaded list by name, then takes the profile
 * from the manifest itself or, failing that, from a TOML file under the adapter's folder. Failures
 * come back as registry errors, except while listing, where a bad adapter is reported and left
 * out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "mox/platform/diagnostic.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/record/toml.hpp"
#include "mox/runtime/registry.hpp"
#include "profile.hpp"
#include "registry_names.hpp"

namespace mox::runtime::registry {
namespace fs = std::filesystem;
namespace {

using manifest::Manifest;

// A pointer's source may be a folder that holds manifest.toml or the manifest file itself. The
// error_code overload keeps a missing path from throwing: it counts as no folder, the path is
// returned as recorded, and the later read reports that it is not there.
fs::path manifest_path(const fs::path& root, const AdapterRecord& record) {
  if (record.mode == RecordMode::Copy) return root / record.name / "manifest.toml";
  std::error_code error;
  if (fs::is_directory(record.source_dir, error))
    return fs::path(record.source_dir) / "manifest.toml";
  return record.source_dir;
}

[[nodiscard]] std::expected<Manifest, RegistryError> manifest_or_error(
    std::expected<Manifest, manifest::ManifestError> m) {
  if (!m) return std::unexpected(RegistryError{RegistryError::Manifest{std::move(m.error())}});
  return std::move(*m);
}

}  // namespace

std::expected<Manifest, RegistryError> load_manifest(const fs::path& root,
                                                     const AdapterRecord& record) {
  auto text =
      platform::text_file::read(manifest_path(root, record), {.max_bytes = kMaxManifestBytes});
  if (!text) {
    // Only a pointer gets the special error, as its source can be absent while the record is in
    // place. A copied adapter without its manifest, or a pointer that fails in another way, gives
    // a plain Io error.
    if (record.mode == RecordMode::Pointer && text.error().kind == platform::IoErrorKind::NotFound)
      return std::unexpected(
          RegistryError{RegistryError::PointerManifestMissing{record.name, record.source_dir}});
    return std::unexpected(RegistryError{RegistryError::Io{std::move(text.error())}});
  }
  return manifest_or_error(Manifest::parse(*text));
}

// One unreadable manifest must not hide the other adapters, so it costs a diagnostic line and not
// the whole list. Inactive records are passed over before their manifest is read, hence without a
// message. The order of `list_records` is kept.
std::vector<RegisteredAdapter> list_adapters(const fs::path& root) {
  std::vector<RegisteredAdapter> adapters;
  for (AdapterRecord& record : list_records(root)) {
    if (!record.active) continue;
    auto m = load_manifest(root, record);
    if (!m) {
      platform::diagnostic::print("ADAPTER_SKIP:",
                                  fmt::format("{} \u2014 {}", record.name, m.error().to_string()));
      continue;
    }
    // The record is moved out last, because both the load and the skip message still need it.
    adapters.push_back(RegisteredAdapter{std::move(record), std::move(*m)});
  }
  return adapters;
}

// Searches only the given list, so an adapter that `list_adapters` left out is reported as not
// registered even if its record exists. The root is needed just for local profiles.
std::expected<Manifest, RegistryError> resolve_adapter(
    const std::vector<RegisteredAdapter>& adapters, const fs::path& root, std::string_view spec) {
  const profile::ProfileSpec split = profile::split_spec(spec);
  const auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& adapter) {
    return adapter.record.name == split.adapter;
  });
  if (found == adapters.end())
    return std::unexpected(RegistryError{RegistryError::NotRegistered{split.adapter}});
  return resolve_profile(found->manifest, root, split.adapter, split.profile);
}

// A profile that the manifest ships wins over a local file of the same name. No profile returns
// the manifest as it is, but an empty one, from "tool:", is still looked up.
std::expected<Manifest, RegistryError> resolve_profile(const Manifest& manifest,
                                                       const fs::path& root, std::string_view name,
                                                       std::optional<std::string_view> profile) {
  if (!profile) return manifest;
  if (manifest.profiles.contains(std::string(*profile)))
    return manifest_or_error(manifest.with_profile(*profile));
  auto overlay = load_local_profile(root, name, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  return manifest_or_error(profile::apply_overlay(manifest, *overlay));
}

// Both names are checked before they become part of a path, as a name like "../x" would lead out
// of the adapter's folder. The profile is checked first and so decides the error when both are
// bad.
std::expected<record::TomlValue, RegistryError> load_local_profile(const fs::path& root,
                                                                   std::string_view name,
                                                                   std::string_view profile) {
  if (!names::is_valid_profile_name(profile))
    return std::unexpected(RegistryError{RegistryError::InvalidProfileName{std::string(profile)}});
  if (!names::is_plain_component(name))
    return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
  const fs::path path = root / name / "profiles" / (std::string(profile) + ".toml");
  // Tested apart from the read so that an absent profile gets its own error and not a general Io
  // one.
  if (!platform::text_file::exists(path))
    return std::unexpected(
        RegistryError{RegistryError::LocalProfileNotFound{std::string(profile)}});
  auto text = platform::text_file::read(path, {.max_bytes = kMaxProfileBytes});
  if (!text) return std::unexpected(RegistryError{RegistryError::Io{std::move(text.error())}});
  auto table = record::parse_toml(*text);
  if (!table)
    return std::unexpected(
        RegistryError{RegistryError::CorruptRecord{"profiles/" + std::string(profile)}});
  return std::move(*table);
}

}  // namespace mox::runtime::registry
