#pragma once

#include <array>
#include <string_view>

#include "mox/record/codec.hpp"

// The enumerations of an adapter manifest. Each is written as one exact,
// case-sensitive spelling; the variant's number is its place in the list.
namespace mox::runtime::manifest {

enum class AdapterKind { Harness, Shell };
enum class EnvDirection { Inject, Read };
enum class InjectMethod { Pty, Hook, Relay, Http };
enum class UpdateAvenue { Delegated, FilePull, GhRelease };
enum class ShellApproval { None, Remembered, Always };
enum class CommandReceipt { Http, Stdin, Relay };
enum class HistoryStrategy { Fetcher, LocateNormalize, Native };
enum class SessionIdSource { PostSpawn, UuidInject };
enum class Broadcast { Subnet, SameNode, None };
enum class OverCap { Reject, Approve };

// The consent floors that a profile may only tighten, in their diagnostic
// form ("None", "Reject", ...) and by strictness: none < remembered < always,
// approve < reject.
std::string_view diagnostic_name(ShellApproval approval);
std::string_view diagnostic_name(OverCap over_cap);
int strictness(ShellApproval approval);
int strictness(OverCap over_cap);

}  // namespace mox::runtime::manifest

namespace mox::record {

template <>
struct EnumNames<runtime::manifest::AdapterKind> {
  static constexpr std::array<std::string_view, 2> names{"harness", "shell"};
};
template <>
struct EnumNames<runtime::manifest::EnvDirection> {
  static constexpr std::array<std::string_view, 2> names{"inject", "read"};
};
template <>
struct EnumNames<runtime::manifest::InjectMethod> {
  static constexpr std::array<std::string_view, 4> names{"pty", "hook", "relay", "http"};
};
template <>
struct EnumNames<runtime::manifest::UpdateAvenue> {
  static constexpr std::array<std::string_view, 3> names{"delegated", "file_pull", "gh_release"};
};
template <>
struct EnumNames<runtime::manifest::ShellApproval> {
  static constexpr std::array<std::string_view, 3> names{"none", "remembered", "always"};
};
template <>
struct EnumNames<runtime::manifest::CommandReceipt> {
  static constexpr std::array<std::string_view, 3> names{"http", "stdin", "relay"};
};
template <>
struct EnumNames<runtime::manifest::HistoryStrategy> {
  static constexpr std::array<std::string_view, 3> names{"fetcher", "locate_normalize", "native"};
};
template <>
struct EnumNames<runtime::manifest::SessionIdSource> {
  static constexpr std::array<std::string_view, 2> names{"post_spawn", "uuid_inject"};
};
template <>
struct EnumNames<runtime::manifest::Broadcast> {
  static constexpr std::array<std::string_view, 3> names{"subnet", "same-node", "none"};
};
template <>
struct EnumNames<runtime::manifest::OverCap> {
  static constexpr std::array<std::string_view, 2> names{"reject", "approve"};
};

}  // namespace mox::record
