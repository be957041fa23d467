/*
 * Describes manifest tables as plain value types that the record codec can read and write. In each
 * struct, `record_fields()` pairs the TOML keys with pointers to the members that hold them, and
 * enum members go through the spellings in `EnumNames`. A new member needs its own entry there:
 * without one it would keep its initial value after reading, yet still count in the defaulted
 * equality. Rules that tie one key to another are not expressed in these tuples and belong to the
 * manifest's validation.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/codec.hpp"
#include "mox/record/record.hpp"
#include "mox/runtime/manifest_enums.hpp"

// The tables of an adapter manifest besides [session] and [shell].
namespace mox::runtime::manifest {

// Names the adapter in validation messages; `kind` settles whether a [shell]
// table must be there. `min_mox_core_version` is kept, never compared.
struct Adapter {
  std::string name;
  // This is the value when the key is absent, so a shell adapter has to spell out `kind =
  // "shell"`.
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_mox_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;

  static constexpr std::string_view record_name = "Adapter";
  static constexpr auto record_fields() {
    // The wrapper decides what a missing key means: an error for `required`, the member's initial
    // value for `defaulted`, an empty optional for `optional`. With `omit_if_empty`, an empty list
    // is written as no key at all, which reads back as the same empty list.
    return std::tuple{record::required("name", &Adapter::name),
                      record::defaulted("kind", &Adapter::kind),
                      record::required("version", &Adapter::version),
                      record::required("min_mox_core_version", &Adapter::min_mox_core_version),
                      record::defaulted("hostable_types", &Adapter::hostable_types).omit_if_empty(),
                      record::optional("shortcut_basename", &Adapter::shortcut_basename),
                      record::defaulted("host_binaries", &Adapter::host_binaries).omit_if_empty()};
  }
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Only `fires` must be given; a table with nothing else has an empty `reads` and a false
// `can_inject`.
struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;

  static constexpr std::string_view record_name = "Hook";
  static constexpr auto record_fields() {
    return std::tuple{record::required("fires", &Hook::fires),
                      record::defaulted("reads", &Hook::reads).omit_if_empty(),
                      record::defaulted("can_inject", &Hook::can_inject)};
  }
  friend bool operator==(const Hook&, const Hook&) = default;
};

// Only `text` must be given, so an entry without `keywords` still reads, with an empty list and
// `regex` false.
struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;

  static constexpr std::string_view record_name = "Hint";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("keywords", &Hint::keywords).omit_if_empty(),
                      record::required("text", &Hint::text),
                      record::defaulted("regex", &Hint::regex)};
  }
  friend bool operator==(const Hint&, const Hint&) = default;
};

// One [env.<name>] entry; the name is its key in the map. An inject entry
// needs a `value`.
struct EnvVar {
  // The initializer only gives a fresh object a definite value. The key itself is required, so an
  // entry without it fails to read and does not quietly become an inject entry.
  EnvDirection direction = EnvDirection::Inject;
  // Optional in the field list because the need for it depends on `direction`, which a single
  // field's rule cannot express.
  std::optional<std::string> value;
  std::optional<std::string> channel;

  static constexpr std::string_view record_name = "EnvVar";
  static constexpr auto record_fields() {
    return std::tuple{record::required("direction", &EnvVar::direction),
                      record::optional("value", &EnvVar::value),
                      record::optional("channel", &EnvVar::channel)};
  }
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// How an agent's history is obtained; the templates a strategy needs are
// checked by validation.
struct History {
  // Matched by place in `EnumNames`: "locate_normalize" is at index 1, which is `LocateNormalize`.
  // Reordering the enum without its names would silently change what existing manifests mean.
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  // An absent key and an empty string stay distinct in these optionals: `fetcher = ""` holds a
  // value, and compares unequal to a table without the key.
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;

  static constexpr std::string_view record_name = "History";
  static constexpr auto record_fields() {
    return std::tuple{record::required("strategy", &History::strategy),
                      record::optional("fetcher", &History::fetcher),
                      record::optional("locate_template", &History::locate_template),
                      record::optional("normalize_command", &History::normalize_command)};
  }
  friend bool operator==(const History&, const History&) = default;
};

struct Digest {
  std::string extractor;  // a command
  std::optional<std::string> source;
  // A missing number is not the same as 0, so code using these two must test for a value before
  // reading one.
  std::optional<record::Usize> window_turns;
  std::optional<record::Usize> arg_truncation;
  std::optional<bool> sprint_collapse;  // absent is not false

  static constexpr std::string_view record_name = "Digest";
  static constexpr auto record_fields() {
    return std::tuple{record::required("extractor", &Digest::extractor),
                      record::optional("source", &Digest::source),
                      record::optional("window_turns", &Digest::window_turns),
                      record::optional("arg_truncation", &Digest::arg_truncation),
                      record::optional("sprint_collapse", &Digest::sprint_collapse)};
  }
  friend bool operator==(const Digest&, const Digest&) = default;
};

// Both lists keep the order of the document, and equality depends on it: `["pty", "hook"]` becomes
// {Pty, Hook}, which is not equal to {Hook, Pty}.
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;

  static constexpr std::string_view record_name = "Inject";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("activity", &Inject::activity).omit_if_empty(),
                      record::defaulted("idle", &Inject::idle).omit_if_empty()};
  }
  friend bool operator==(const Inject&, const Inject&) = default;
};

// [message-idle-translation-binary]; leaving it out means no translation binary.
struct IdleTranslationBinary {
  // Required once the table is there, so an empty table is an error and not a second way of saying
  // that there is no binary.
  std::string path;

  static constexpr std::string_view record_name = "IdleTranslationBinary";
  static constexpr auto record_fields() {
    return std::tuple{record::required("path", &IdleTranslationBinary::path)};
  }
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

struct Identity {
  // Required in the document, as "post_spawn" or "uuid_inject"; the initializer does not serve as
  // a fallback for a missing key.
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;

  static constexpr std::string_view record_name = "Identity";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id_source", &Identity::session_id_source),
                      record::optional("parent_ancestor_name", &Identity::parent_ancestor_name)};
  }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Only `avenue` is demanded of every update table. The strings are optional because what is needed
// varies with the avenue, so code that follows one avenue must check that its own strings are
// present.
struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;  // user/repo whose GitHub releases ship updates
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;  // adapter content signing, for file_pull
  // Both flags are off unless the manifest turns them on. They carry no omit rule, unlike the
  // empty lists elsewhere, so a false value is still written out.
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;

  static constexpr std::string_view record_name = "Update";
  static constexpr auto record_fields() {
    return std::tuple{record::required("avenue", &Update::avenue),
                      record::optional("command", &Update::command),
                      record::optional("repo", &Update::repo),
                      record::optional("path_regex", &Update::path_regex),
                      record::optional("asset", &Update::asset),
                      record::optional("signing_key", &Update::signing_key),
                      record::defaulted("self_verifies", &Update::self_verifies),
                      record::defaulted("version_check", &Update::version_check),
                      record::optional("uninstall", &Update::uninstall)};
  }
  friend bool operator==(const Update&, const Update&) = default;
};

}  // namespace mox::runtime::manifest
