/*
 * Holds the [shell] table and its nested tables as value types for the record codec. `Shell` owns
 * its parts by value, so copying or comparing one covers the whole tree. Nested tables are always
 * there in memory, even when the document leaves them out; `omit_if_default` keeps such untouched
 * tables out of written output. The defaulted equality of the nested types lets them be compared
 * with a default value.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/runtime/manifest_enums.hpp"

namespace mox::runtime::manifest {

// One entry of [shell.capabilities]. A `class_key` needs a gated approval.
struct ShellCapability {
  std::vector<std::string> args;
  // An absent key means `None`, the lowest strictness (0), which leaves a profile room to tighten
  // it to remembered or always.
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;

  static constexpr std::string_view record_name = "ShellCapability";
  static constexpr auto record_fields() {
    return std::tuple{
        record::defaulted("args", &ShellCapability::args).omit_if_empty(),
        record::defaulted("require_approval", &ShellCapability::require_approval).omit_if_default(),
        record::optional("class_key", &ShellCapability::class_key)};
  }
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

// Has the same shape as `Drive` but is a type of its own, so the two lists cannot be assigned to
// each other by mistake.
struct Sensory {
  std::vector<std::string> types;

  static constexpr std::string_view record_name = "Sensory";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("types", &Sensory::types).omit_if_empty()};
  }
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

struct Drive {
  std::vector<std::string> types;

  static constexpr std::string_view record_name = "Drive";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("types", &Drive::types).omit_if_empty()};
  }
  friend bool operator==(const Drive&, const Drive&) = default;
};

// A `protocol` (a label of the tunnel's wire) needs `enable`.
struct Tunnel {
  // Off by default, so a table that gives only `protocol` reads with `enable` false and breaks the
  // rule above.
  bool enable = false;
  std::optional<std::string> protocol;

  static constexpr std::string_view record_name = "Tunnel";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("enable", &Tunnel::enable),
                      record::optional("protocol", &Tunnel::protocol)};
  }
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The shell of a shell adapter.
struct Shell {
  std::string spawn;  // a command template with the holes {id}, {adapter_name}, {link_token}
  bool ephemeral = false;
  // Absent is not the same as `Broadcast::None`, which the manifest has to write as "none". Note
  // the hyphen in "same-node", where other enums use underscores.
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;  // absent: started like relay
  std::optional<std::string> pre_close;  // body of the "shell_close" event spooled before closing
  std::optional<std::uint64_t> close_timeout_ms;  // absent counts as 0
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  // Absent means no number was given, which differs from an explicit 0.
  std::optional<std::uint32_t> max_instances_per_owner;
  // The default is already the strictest value (1 against 0 for approve), so a manifest that wants
  // approval must say so itself; a profile may not loosen it.
  OverCap over_cap = OverCap::Reject;
  // Keyed by capability name: names are unique, and iteration follows byte order, not the order in
  // the document.
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;

  static constexpr std::string_view record_name = "Shell";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("spawn", &Shell::spawn),
        record::defaulted("ephemeral", &Shell::ephemeral),
        record::optional("broadcast", &Shell::broadcast),
        record::optional("command_receipt", &Shell::command_receipt),
        record::optional("pre_close", &Shell::pre_close),
        record::optional("close_timeout_ms", &Shell::close_timeout_ms),
        record::defaulted("persistent", &Shell::persistent),
        record::optional("wake_command", &Shell::wake_command),
        record::defaulted("can_shutdown", &Shell::can_shutdown),
        record::defaulted("require_approval", &Shell::require_approval).omit_if_default(),
        record::optional("max_instances_per_owner", &Shell::max_instances_per_owner),
        record::defaulted("over_cap", &Shell::over_cap).omit_if_default(),
        record::defaulted("capabilities", &Shell::capabilities).omit_if_empty(),
        record::defaulted("sensory", &Shell::sensory).omit_if_default(),
        record::defaulted("drive", &Shell::drive).omit_if_default(),
        record::defaulted("tunnel", &Shell::tunnel).omit_if_default()};
  }
  friend bool operator==(const Shell&, const Shell&) = default;
};

}  // namespace mox::runtime::manifest
