/*
 * Gives each kind of registry error its display text. One `text_of` overload holds the wording of
 * one alternative, and the public method visits the variant and lets overload resolution pick. A
 * new alternative therefore needs an overload here before the visit compiles.
 */
#include "mox/runtime/registry_error.hpp"

#include <fmt/format.h>

namespace mox::runtime::registry {
namespace {

std::string text_of(const RegistryError::Io& e) { return fmt::format("io: {}", e.error.message); }
// The manifest error adds its own text after the prefix, so the reader sees both the layer and the
// cause.
std::string text_of(const RegistryError::Manifest& e) {
  return fmt::format("manifest invalid: {}", e.error.to_string());
}
std::string text_of(const RegistryError::NotRegistered& e) {
  return fmt::format("adapter not registered: {}", e.name);
}
// The name need not be an adapter's: a local profile "fast" that does not parse arrives as
// "profiles/fast".
std::string text_of(const RegistryError::CorruptRecord& e) {
  return fmt::format("corrupt adapter record: {}", e.name);
}
std::string text_of(const RegistryError::InvalidProfileName& e) {
  return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)",
                     e.profile);
}
std::string text_of(const RegistryError::ShadowsShipped& e) {
  return fmt::format("local profile '{}' would shadow a shipped profile of the same name",
                     e.profile);
}
std::string text_of(const RegistryError::LocalProfileNotFound& e) {
  return fmt::format("local profile not found: {}", e.profile);
}
std::string text_of(const RegistryError::ShippedNotEditable& e) {
  return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable",
                     e.profile);
}
std::string text_of(const RegistryError::InvalidStringsPointer& e) {
  return fmt::format("invalid [strings] file pointer: {}", e.text);
}
// The path is shown as recorded, so it may be the manifest file itself or the folder meant to hold
// it.
std::string text_of(const RegistryError::PointerManifestMissing& e) {
  return fmt::format(
      "adapter '{}' is registered as a pointer but its manifest is not present yet at {} "
      "\u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete the "
      "install (e.g. re-run the installer or `mox adapter add`) so the source tree exists, "
      "then retry.",
      e.name, e.source_dir);
}

}  // namespace

// The generic lambda is instantiated for every alternative, which is why no default text exists.
std::string RegistryError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

}  // namespace mox::runtime::registry
