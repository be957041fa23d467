/*
 * Reads manifest text in two stages, decoding and then validation, so a caller receives only a
 * manifest that passed both.
 */
#include "mox/record/toml.hpp"
#include "mox/runtime/manifest.hpp"

namespace mox::runtime::manifest {

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto manifest = record::from_toml_text<Manifest>(text);
  if (!manifest)
    return std::unexpected(
        ManifestError{ManifestError::Parse{std::move(manifest.error().message)}});
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Moved explicitly, since returning `*manifest` would copy it.
  return std::move(*manifest);
}

}  // namespace mox::runtime::manifest
