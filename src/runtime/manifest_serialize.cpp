/*
 * Writes a manifest as a TOML value tree, handing any writer error on unchanged.
 */
#include "mox/record/toml.hpp"
#include "mox/runtime/manifest.hpp"

namespace mox::runtime::manifest {

std::expected<record::TomlValue, record::TomlError> Manifest::serialize() const {
  return record::to_toml(*this);
}

}  // namespace mox::runtime::manifest
