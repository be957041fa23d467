/*
 * Gives the consent settings their capitalised diagnostic names, distinct from the lower-case
 * manifest spellings, and their ranks.
 */
#include "mox/runtime/manifest_enums.hpp"

namespace mox::runtime::manifest {

std::string_view diagnostic_name(ShellApproval approval) {
  switch (approval) {
    case ShellApproval::None:
      return "None";
    case ShellApproval::Remembered:
      return "Remembered";
    case ShellApproval::Always:
      return "Always";
  }
  // Reached only by a value outside the enumerators.
  return "None";
}

std::string_view diagnostic_name(OverCap over_cap) {
  return over_cap == OverCap::Reject ? "Reject" : "Approve";
}

// Relies on declaration order: None 0, Remembered 1, Always 2.
int strictness(ShellApproval approval) { return static_cast<int>(approval); }

// Mapped by hand because `Reject` is declared first and a cast would rank it lowest.
int strictness(OverCap over_cap) { return over_cap == OverCap::Reject ? 1 : 0; }

}  // namespace mox::runtime::manifest
