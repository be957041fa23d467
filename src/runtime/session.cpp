/*
 * Collects the declared session roles under their names and tells whether a session declares
 * anything.
 */
#include "mox/runtime/session.hpp"

namespace mox::runtime::manifest {

std::vector<NamedRole> Session::roles() const {
  // Pointers avoid copying the optionals. The order here is the order of the result, and a role
  // missing here cannot be found by name.
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &self},
      {"resume", &resume},
      {"psyche_init", &psyche_init},
      {"psyche_resume", &psyche_resume},
      {"echo_commune", &echo_commune},
      {"signoff", &signoff},
      {"notif", &notif},
  };
  std::vector<NamedRole> present;
  for (const auto& [name, role] : all)
    if (*role) present.push_back(NamedRole{name, **role});
  return present;
}

bool Session::is_empty() const { return !commune_dir && !signoff_dir && roles().empty(); }

}  // namespace mox::runtime::manifest
