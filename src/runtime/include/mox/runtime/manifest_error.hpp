#pragma once

#include <string>

namespace mox::runtime::manifest {

enum class ManifestErrorKind {
  Parse,           // a syntax error of the document or a reading error
  Validation,      // a rule the manifest breaks
  UnknownProfile,  // a profile name the manifest does not hold
};

// The one error of manifest handling.
struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::Parse;
  std::string detail;  // the TOML reader's text, the rule's message, or the profile name

  static ManifestError parse(std::string reader_text);
  static ManifestError validation(std::string message);
  static ManifestError unknown_profile(std::string name);

  // "manifest parse error: {}", "manifest invalid: {}", "unknown adapter profile '{}'".
  std::string to_string() const;
  // The variant's name and its payload quoted in parentheses: Validation("...").
  std::string debug_string() const;
};

}  // namespace mox::runtime::manifest
