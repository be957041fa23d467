#pragma once

#include <string>
#include <variant>

namespace mox::runtime::manifest {

// The one error of manifest handling.
struct ManifestError {
  // A syntax error of the document or a reading error: the TOML reader's text.
  struct Parse {
    std::string reader_text;
  };
  // A rule the manifest breaks: the rule's message.
  struct Validation {
    std::string message;
  };
  // A profile name the manifest does not hold.
  struct UnknownProfile {
    std::string name;
  };
  using Kind = std::variant<Parse, Validation, UnknownProfile>;
  Kind kind;

  // "manifest parse error: {}", "manifest invalid: {}", "unknown adapter profile '{}'".
  std::string to_string() const;
};

}  // namespace mox::runtime::manifest
