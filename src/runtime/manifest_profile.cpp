/*
 * Applies a shipped profile to a manifest by name; the method is const, so the overlaid result is
 * a separate manifest.
 */
#include "mox/runtime/manifest.hpp"
#include "profile.hpp"

namespace mox::runtime::manifest {

std::expected<Manifest, ManifestError> Manifest::with_profile(std::string_view name) const {
  const auto shipped = profiles.find(std::string(name));
  if (shipped == profiles.end())
    return std::unexpected(ManifestError{ManifestError::UnknownProfile{std::string(name)}});
  return profile::apply_overlay(*this, shipped->second);
}

}  // namespace mox::runtime::manifest
