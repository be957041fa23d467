#include "mox/runtime/manifest_error.hpp"

#include <fmt/format.h>

#include "mox/platform/debug_quote.hpp"

namespace mox::runtime::manifest {

ManifestError ManifestError::parse(std::string reader_text) {
  return {ManifestErrorKind::Parse, std::move(reader_text)};
}

ManifestError ManifestError::validation(std::string message) {
  return {ManifestErrorKind::Validation, std::move(message)};
}

ManifestError ManifestError::unknown_profile(std::string name) {
  return {ManifestErrorKind::UnknownProfile, std::move(name)};
}

std::string ManifestError::to_string() const {
  switch (kind) {
    case ManifestErrorKind::Parse:
      return fmt::format("manifest parse error: {}", detail);
    case ManifestErrorKind::Validation:
      return fmt::format("manifest invalid: {}", detail);
    case ManifestErrorKind::UnknownProfile:
      return fmt::format("unknown adapter profile '{}'", detail);
  }
  return detail;
}

std::string ManifestError::debug_string() const {
  const char* name = "Parse";
  if (kind == ManifestErrorKind::Validation) name = "Validation";
  if (kind == ManifestErrorKind::UnknownProfile) name = "UnknownProfile";
  return fmt::format("{}({})", name, platform::debug_quote(detail));
}

}  // namespace mox::runtime::manifest
