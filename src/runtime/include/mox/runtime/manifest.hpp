#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/record/toml.hpp"
#include "mox/record/toml_node.hpp"
#include "mox/record/toml_value.hpp"
#include "mox/runtime/manifest_enums.hpp"
#include "mox/runtime/manifest_error.hpp"
#include "mox/runtime/sections.hpp"
#include "mox/runtime/session.hpp"
#include "mox/runtime/shell.hpp"

namespace mox::runtime::manifest {

// An adapter manifest ("manifest.toml"): a plain value, copied deeply. The
// name-keyed maps and `strings` hold their entries in byte order of the names.
struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, record::TomlValue> profiles;  // overlays by name, unchecked
  std::map<std::string, record::TomlValue> strings;
  std::vector<Hint> hints;

  // Reads a manifest text and validates it. Any failure to read is a Parse
  // error and nothing is validated; a manifest that breaks a rule is dropped.
  [[nodiscard]] static std::expected<Manifest, ManifestError> parse(std::string_view text);

  // The cross-key rules, in their fixed order; the first broken rule is the
  // one reported.
  [[nodiscard]] std::expected<void, ManifestError> validate() const;

  // The manifest as a TOML value tree (a table), for laying a profile over
  // it; read back, it gives this manifest again. Keys are left out where
  // reading restores them: absent values, empty lists and maps, and a few
  // tables and floors at their defaults. Fails only on an unsigned number
  // TOML cannot hold: "u64 value was too large".
  [[nodiscard]] std::expected<record::TomlValue, record::TomlError> serialize() const;

  // This manifest with its shipped profile `name` laid over it (looked up by
  // exact name); the result has no shipped profiles.
  [[nodiscard]] std::expected<Manifest, ManifestError> with_profile(std::string_view name) const;

  static constexpr std::string_view record_name = "Manifest";
  static constexpr auto record_fields() {
    return std::tuple{record::required("adapter", &Manifest::adapter),
                      record::defaulted("hooks", &Manifest::hooks).omit_if_empty(),
                      record::defaulted("session", &Manifest::session).omit_if_default(),
                      record::defaulted("env", &Manifest::env).omit_if_empty(),
                      record::optional("history", &Manifest::history),
                      record::optional("digest", &Manifest::digest),
                      record::optional("inject", &Manifest::inject),
                      record::optional("message-idle-translation-binary",
                                       &Manifest::message_idle_translation_binary),
                      record::optional("identity", &Manifest::identity),
                      record::optional("update", &Manifest::update),
                      record::optional("shell", &Manifest::shell),
                      record::defaulted("profiles", &Manifest::profiles).omit_if_empty(),
                      record::defaulted("strings", &Manifest::strings).omit_if_empty(),
                      record::defaulted("hints", &Manifest::hints).omit_if_empty()};
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace mox::runtime::manifest
