/*
 * Lays a TOML overlay over a manifest and accepts the result only if it is valid and no laxer than
 * its base. Merging works on value trees, so the manifest is written out, merged and read back
 * into its typed form. The validity and consent checks follow, since they need the typed result.
 * The first step to fail ends the work with its error.
 */
#include "profile.hpp"

#include <fmt/format.h>

#include "mox/record/toml.hpp"

namespace mox::runtime::profile {
namespace {

using manifest::diagnostic_name;
using manifest::Manifest;
using manifest::ManifestError;
using manifest::strictness;
using record::TomlValue;

// Recurses only while both sides are tables. With base {a = {x = 1, y = 2}}, the overlay {a = {y =
// 3}} gives {a = {x = 1, y = 3}}, while {a = 5} drops the whole inner table.
void merge_into(TomlValue& target, const TomlValue& overlay) {
  if (target.kind() != TomlValue::Kind::Table || overlay.kind() != TomlValue::Kind::Table) {
    target = overlay;
    return;
  }
  record::TomlTable& table = target.as_table();
  for (const auto& entry : overlay.as_table()) {
    if (TomlValue* existing = table.find(entry.key))
      merge_into(*existing, entry.value);
    else
      table.insert_or_assign(entry.key, entry.value);
  }
}

// Shared by both floor types; each needs its own `strictness` and `diagnostic_name`.
template <class Floor>
std::string loosened(std::string_view key, Floor child, Floor parent) {
  return fmt::format(
      "profile loosens a consent floor: {} {} is laxer than parent {} (tighten-only)", key,
      diagnostic_name(child), diagnostic_name(parent));
}

}  // namespace

ProfileSpec split_spec(std::string_view spec) {
  const std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), std::nullopt};
  // For "a:" the second start equals the length, which substr allows and answers with empty text,
  // so the profile is present but empty.
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

TomlValue deep_merge(const TomlValue& base, const TomlValue& overlay) {
  TomlValue merged = base;
  merge_into(merged, overlay);
  return merged;
}

// Compares ranks, so an equal floor passes and only a lower rank fails.
std::expected<void, ManifestError> check_tighten_only(const Manifest& parent,
                                                      const Manifest& child) {
  if (!parent.shell || !child.shell) return {};
  const manifest::Shell& p = *parent.shell;
  const manifest::Shell& c = *child.shell;
  if (strictness(c.require_approval) < strictness(p.require_approval))
    return std::unexpected(ManifestError{ManifestError::Validation{
        loosened("require_approval", c.require_approval, p.require_approval)}});
  if (strictness(c.over_cap) < strictness(p.over_cap))
    return std::unexpected(
        ManifestError{ManifestError::Validation{loosened("over_cap", c.over_cap, p.over_cap)}});
  return {};
}

std::expected<Manifest, ManifestError> apply_overlay(const Manifest& base,
                                                     const TomlValue& overlay) {
  auto merged = base.serialize();
  if (!merged)
    return std::unexpected(ManifestError{ManifestError::Validation{
        fmt::format("profile base serialize failed: {}", merged.error().message)}});
  // The written base is ours to change: merging into it spares a copy.
  merge_into(*merged, overlay);
  auto result = record::read_toml_tree<Manifest>(*merged);
  if (!result)
    return std::unexpected(ManifestError{ManifestError::Parse{std::move(result.error().message)}});
  // Clearing after the merge also drops any profiles that the overlay itself brought in.
  result->profiles.clear();
  if (auto valid = result->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto tight = check_tighten_only(base, *result); !tight)
    return std::unexpected(std::move(tight.error()));
  return std::move(*result);
}

}  // namespace mox::runtime::profile
