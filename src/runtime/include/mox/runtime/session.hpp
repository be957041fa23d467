#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"

namespace mox::runtime::manifest {

// How one session role ([session.<role>]) is started.
struct SessionRole {
  std::string command;                             // a command template
  std::optional<std::string> cwd;                  // a template
  std::optional<std::string> recursion_guard_env;  // an environment variable name
  bool detach = false;
  std::vector<std::string> env_remove;  // environment variable names
  std::vector<std::string> keys;

  static constexpr std::string_view record_name = "SessionRole";
  static constexpr auto record_fields() {
    return std::tuple{record::required("command", &SessionRole::command),
                      record::optional("cwd", &SessionRole::cwd),
                      record::optional("recursion_guard_env", &SessionRole::recursion_guard_env),
                      record::defaulted("detach", &SessionRole::detach),
                      record::defaulted("env_remove", &SessionRole::env_remove).omit_if_empty(),
                      record::defaulted("keys", &SessionRole::keys).omit_if_empty()};
  }
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

struct NamedRole {
  std::string_view name;
  const SessionRole& role;
};

// The drop folders and the session roles; a role's name is its key.
struct Session {
  std::optional<std::string>
      commune_dir;  // commune notes "{name}-commune.md"; its parent is the project
  std::optional<std::string> signoff_dir;  // sign-off notes "{name}-signoff.md"
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;  // starts the agent's Psyche
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;  // the echo, fed the history lines
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;  // started detached when the agent's shells are notified

  // The roles that are present, always in the order self, resume, psyche_init,
  // psyche_resume, echo_commune, signoff, notif.
  std::vector<NamedRole> roles() const;
  // No folder and no role.
  bool is_empty() const;

  static constexpr std::string_view record_name = "Session";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("commune_dir", &Session::commune_dir),
                      record::optional("signoff_dir", &Session::signoff_dir),
                      record::optional("self", &Session::self),
                      record::optional("resume", &Session::resume),
                      record::optional("psyche_init", &Session::psyche_init),
                      record::optional("psyche_resume", &Session::psyche_resume),
                      record::optional("echo_commune", &Session::echo_commune),
                      record::optional("signoff", &Session::signoff),
                      record::optional("notif", &Session::notif)};
  }
  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace mox::runtime::manifest
