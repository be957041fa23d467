/*
 * Checks a parsed manifest section by section in a fixed order and stops at the first message, so
 * one call reports one fault even when several exist. The section checks only read their arguments
 * and answer with an empty optional when nothing is wrong. Optional sections are checked only when
 * present, and the digest check also gets the history section because history can supply what the
 * digest reads. The public method wraps the message as a validation error.
 */
#include <fmt/format.h>

#include <optional>
#include <string>

#include "mox/platform/text.hpp"
#include "mox/runtime/manifest.hpp"

// The rules that reading alone cannot check. Each group gives the message of
// its first broken rule; only four texts are tested for blankness, every
// other rule asks for presence only.
namespace mox::runtime::manifest {
namespace {

using Fault = std::optional<std::string>;

// Trimming first makes text of nothing but white space count as empty, so "  " is refused like "".
bool is_blank(std::string_view text) { return platform::text::trim(text).empty(); }

// The name is checked first because the later messages quote it. The kind and the [shell] table
// are tied both ways: a shell adapter must have the table, a harness adapter must not.
Fault adapter_fault(const Manifest& m) {
  const std::string& name = m.adapter.name;
  if (is_blank(name)) return "adapter.name must not be empty";
  if (is_blank(m.adapter.version))
    return fmt::format("adapter '{}': version must not be empty", name);
  if (m.adapter.kind == AdapterKind::Shell && !m.shell)
    return fmt::format("shell adapter '{}' is missing its [shell] section", name);
  if (m.adapter.kind == AdapterKind::Harness && m.shell)
    return fmt::format(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name);
  return std::nullopt;
}

// Looks at combinations, not at single values: a protocol fails only while the tunnel is off, and
// a class key fails only where approval is None. A capability without a class key passes with any
// approval.
Fault shell_fault(const Shell& shell) {
  if (shell.tunnel.protocol && !shell.tunnel.enable)
    return "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an "
           "enabled tunnel's opaque wire";
  for (const auto& [key, capability] : shell.capabilities)
    if (capability.class_key && capability.require_approval == ShellApproval::None)
      return fmt::format(
          "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
          "(remembered|always) — a class key only scopes a grant",
          key);
  return std::nullopt;
}

// What is required depends on the strategy alone. Settings that belong to another strategy are not
// refused, and Native asks for nothing.
Fault history_fault(const History& history) {
  switch (history.strategy) {
    case HistoryStrategy::Fetcher:
      if (!history.fetcher) return "[history] strategy = \"fetcher\" requires `fetcher`";
      break;
    case HistoryStrategy::LocateNormalize:
      // Having just one of the two fails with the same message as having neither.
      if (!history.locate_template || !history.normalize_command)
        return "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
               "`normalize_command`";
      break;
    case HistoryStrategy::Native:
      break;
  }
  return std::nullopt;
}

// The whole optional history is passed, since it may be absent here. Its strategy is not looked
// at: a `locate_template` is enough under any strategy when `source` is missing.
Fault digest_fault(const Digest& digest, const std::optional<History>& history) {
  if (is_blank(digest.extractor)) return "[digest] requires a non-empty `extractor` command";
  if (!digest.source && !(history && history->locate_template))
    return "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
           "log-less adapter pushes via `api digest-entry` and declares no [digest])";
  // An absent window passes; only a window that is given as 0 is refused.
  if (digest.window_turns && digest.window_turns->value == 0)
    return "[digest] `window_turns` must be greater than 0";
  return std::nullopt;
}

Fault binary_fault(const IdleTranslationBinary& binary) {
  if (is_blank(binary.path))
    return "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
           "for no translation binary)";
  return std::nullopt;
}

// The map is walked in key order, so with faulty entries B and A the message names A.
Fault env_fault(const std::map<std::string, EnvVar>& env) {
  for (const auto& [key, var] : env)
    if (var.direction == EnvDirection::Inject && !var.value)
      return fmt::format("[env.{}] direction = \"inject\" requires a `value`", key);
  return std::nullopt;
}

Fault update_fault(const Update& update) {
  switch (update.avenue) {
    case UpdateAvenue::Delegated:
      if (!update.command) return "[update] avenue = \"delegated\" requires `command`";
      break;
    case UpdateAvenue::FilePull:
      // When both are missing, `repo` is reported and `signing_key` only shows up on the next try.
      if (!update.repo) return "[update] avenue = \"file_pull\" requires `repo`";
      if (!update.signing_key)
        return "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)";
      break;
    case UpdateAvenue::GhRelease:
      if (!update.repo)
        return "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
               "releases ship updates)";
      break;
  }
  return std::nullopt;
}

// Each `if` tests whether a message is present, not what it says. Changing the order of these
// calls changes which message a manifest with several faults gets.
Fault first_fault(const Manifest& m) {
  if (auto f = adapter_fault(m)) return f;
  if (m.shell)
    if (auto f = shell_fault(*m.shell)) return f;
  if (m.history)
    if (auto f = history_fault(*m.history)) return f;
  if (m.digest)
    if (auto f = digest_fault(*m.digest, m.history)) return f;
  if (m.message_idle_translation_binary)
    if (auto f = binary_fault(*m.message_idle_translation_binary)) return f;
  if (auto f = env_fault(m.env)) return f;
  if (m.update)
    if (auto f = update_fault(*m.update)) return f;
  return std::nullopt;
}

}  // namespace

std::expected<void, ManifestError> Manifest::validate() const {
  if (auto fault = first_fault(*this))
    return std::unexpected(ManifestError{ManifestError::Validation{*fault}});
  return {};
}

}  // namespace mox::runtime::manifest
