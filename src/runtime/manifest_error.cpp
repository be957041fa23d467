/*
 * Builds the message for a manifest error by overload: the visitor passes the held alternative to
 * the matching `text_of`. A new alternative without its own overload does not compile.
 */
#include "mox/runtime/manifest_error.hpp"

#include <fmt/format.h>

namespace mox::runtime::manifest {
namespace {

std::string text_of(const ManifestError::Parse& e) {
  return fmt::format("manifest parse error: {}", e.reader_text);
}
std::string text_of(const ManifestError::Validation& e) {
  return fmt::format("manifest invalid: {}", e.message);
}
std::string text_of(const ManifestError::UnknownProfile& e) {
  return fmt::format("unknown adapter profile '{}'", e.name);
}

}  // namespace

std::string ManifestError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

}  // namespace mox::runtime::manifest
