#pragma once

#include <string>
#include <variant>

#include "mox/platform/io_error.hpp"
#include "mox/runtime/manifest_error.hpp"

namespace mox::runtime::registry {

// The one error of the adapter registry.
struct RegistryError {
  struct Io {
    platform::IoError error;
  };
  struct Manifest {
    manifest::ManifestError error;
  };
  struct NotRegistered {
    std::string name;
  };
  struct CorruptRecord {
    std::string name;
  };
  struct InvalidProfileName {
    std::string profile;
  };
  struct ShadowsShipped {
    std::string profile;
  };
  struct LocalProfileNotFound {
    std::string profile;
  };
  struct ShippedNotEditable {
    std::string profile;
  };
  struct InvalidStringsPointer {
    std::string text;
  };
  struct PointerManifestMissing {
    std::string name;
    std::string source_dir;
  };
  using Kind = std::variant<Io, Manifest, NotRegistered, CorruptRecord, InvalidProfileName,
                            ShadowsShipped, LocalProfileNotFound, ShippedNotEditable,
                            InvalidStringsPointer, PointerManifestMissing>;
  Kind kind;

  // "io: {}", "manifest invalid: {}" around the manifest error's own text,
  // "adapter not registered: {}", and so on.
  std::string to_string() const;
};

}  // namespace mox::runtime::registry
