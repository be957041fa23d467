#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mox/record/toml_value.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/runtime/manifest_error.hpp"

// Profiles: TOML tables laid over a manifest to give a variant of it. An
// overlay may change anything, but may only tighten the two consent floors of
// [shell] (`require_approval` and `over_cap`).
namespace mox::runtime::profile {

// An adapter named by "adapter" or "adapter:profile".
struct ProfileSpec {
  std::string adapter;
  std::optional<std::string> profile;
  friend bool operator==(const ProfileSpec&, const ProfileSpec&) = default;
};

// Splits at the first ":", so "a:b:c" names profile "b:c" and "a:" the empty
// profile; without ":" there is no profile.
ProfileSpec split_spec(std::string_view spec);

// Two tables merge key by key, recursively; in every other case the overlay's
// value replaces the base's as a whole (arrays included). No key of the base
// is removed. Neither input changes.
record::TomlValue deep_merge(const record::TomlValue& base, const record::TomlValue& overlay);

// Fails when the child's `require_approval` or `over_cap` is laxer than the
// parent's; passes when either has no [shell]. Only the first loosened floor
// is reported, `require_approval` first. A capability's approval is no floor.
[[nodiscard]] std::expected<void, manifest::ManifestError> check_tighten_only(
    const manifest::Manifest& parent, const manifest::Manifest& child);

// The base written as a value tree, the overlay merged into it, read back,
// emptied of shipped profiles, validated and then checked against the base.
// The base and the overlay are left as they are.
[[nodiscard]] std::expected<manifest::Manifest, manifest::ManifestError> apply_overlay(
    const manifest::Manifest& base, const record::TomlValue& overlay);

}  // namespace mox::runtime::profile
