#pragma once

#include <string>

#include "mox/platform/io_error.hpp"
#include "mox/runtime/manifest_error.hpp"

namespace mox::runtime::registry {

enum class RegistryErrorKind {
  Io,
  Manifest,
  NotRegistered,
  CorruptRecord,
  InvalidProfileName,
  ShadowsShipped,
  LocalProfileNotFound,
  ShippedNotEditable,
  InvalidStringsPointer,
  PointerManifestMissing,
};

// The one error of the adapter registry. Each kind uses the payload its
// constructor takes.
struct RegistryError {
  RegistryErrorKind kind = RegistryErrorKind::Io;
  std::string subject;     // the adapter name, the profile name or the text
  std::string source_dir;  // PointerManifestMissing
  platform::IoError io;
  manifest::ManifestError manifest;

  static RegistryError io_failure(platform::IoError error);
  static RegistryError invalid_manifest(manifest::ManifestError error);
  static RegistryError not_registered(std::string name);
  static RegistryError corrupt_record(std::string name);
  static RegistryError invalid_profile_name(std::string profile);
  static RegistryError shadows_shipped(std::string profile);
  static RegistryError local_profile_not_found(std::string profile);
  static RegistryError shipped_not_editable(std::string profile);
  static RegistryError invalid_strings_pointer(std::string text);
  static RegistryError pointer_manifest_missing(std::string name, std::string source_dir);

  // "io: {}", "manifest invalid: {}" around the manifest error's own text,
  // "adapter not registered: {}", and so on.
  std::string to_string() const;
};

}  // namespace mox::runtime::registry
