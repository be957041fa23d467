#include "mox/runtime/registry_error.hpp"

#include <fmt/format.h>

namespace mox::runtime::registry {
namespace {

RegistryError about(RegistryErrorKind kind, std::string subject) {
  RegistryError e;
  e.kind = kind;
  e.subject = std::move(subject);
  return e;
}

}  // namespace

RegistryError RegistryError::io_failure(platform::IoError error) {
  RegistryError e;
  e.kind = RegistryErrorKind::Io;
  e.io = std::move(error);
  return e;
}

RegistryError RegistryError::invalid_manifest(manifest::ManifestError error) {
  RegistryError e;
  e.kind = RegistryErrorKind::Manifest;
  e.manifest = std::move(error);
  return e;
}

RegistryError RegistryError::not_registered(std::string name) {
  return about(RegistryErrorKind::NotRegistered, std::move(name));
}

RegistryError RegistryError::corrupt_record(std::string name) {
  return about(RegistryErrorKind::CorruptRecord, std::move(name));
}

RegistryError RegistryError::invalid_profile_name(std::string profile) {
  return about(RegistryErrorKind::InvalidProfileName, std::move(profile));
}

RegistryError RegistryError::shadows_shipped(std::string profile) {
  return about(RegistryErrorKind::ShadowsShipped, std::move(profile));
}

RegistryError RegistryError::local_profile_not_found(std::string profile) {
  return about(RegistryErrorKind::LocalProfileNotFound, std::move(profile));
}

RegistryError RegistryError::shipped_not_editable(std::string profile) {
  return about(RegistryErrorKind::ShippedNotEditable, std::move(profile));
}

RegistryError RegistryError::invalid_strings_pointer(std::string text) {
  return about(RegistryErrorKind::InvalidStringsPointer, std::move(text));
}

RegistryError RegistryError::pointer_manifest_missing(std::string name, std::string source_dir) {
  RegistryError e = about(RegistryErrorKind::PointerManifestMissing, std::move(name));
  e.source_dir = std::move(source_dir);
  return e;
}

std::string RegistryError::to_string() const {
  switch (kind) {
    case RegistryErrorKind::Io:
      return fmt::format("io: {}", io.message);
    case RegistryErrorKind::Manifest:
      return fmt::format("manifest invalid: {}", manifest.to_string());
    case RegistryErrorKind::NotRegistered:
      return fmt::format("adapter not registered: {}", subject);
    case RegistryErrorKind::CorruptRecord:
      return fmt::format("corrupt adapter record: {}", subject);
    case RegistryErrorKind::InvalidProfileName:
      return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)",
                         subject);
    case RegistryErrorKind::ShadowsShipped:
      return fmt::format("local profile '{}' would shadow a shipped profile of the same name",
                         subject);
    case RegistryErrorKind::LocalProfileNotFound:
      return fmt::format("local profile not found: {}", subject);
    case RegistryErrorKind::ShippedNotEditable:
      return fmt::format(
          "profile '{}' is shipped (adapter-owned); only local profiles are editable", subject);
    case RegistryErrorKind::InvalidStringsPointer:
      return fmt::format("invalid [strings] file pointer: {}", subject);
    case RegistryErrorKind::PointerManifestMissing:
      return fmt::format(
          "adapter '{}' is registered as a pointer but its manifest is not present yet at {} "
          "\u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete the "
          "install (e.g. re-run the installer or `mox adapter add`) so the source tree exists, "
          "then retry.",
          subject, source_dir);
  }
  return subject;
}

}  // namespace mox::runtime::registry
