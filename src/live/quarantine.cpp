/*
 * Moves a note out of the way and prints the reason only once the move has succeeded; a failed
 * move prints nothing here and goes back to the caller as the error.
 */
#include "quarantine.hpp"

#include <fmt/format.h>

#include "mox/live/ingest.hpp"
#include "mox/platform/aside.hpp"
#include "mox/platform/diagnostic.hpp"

namespace mox::live::quarantine {

platform::IoResult<std::filesystem::path> move_aside(const std::filesystem::path& note,
                                                     const platform::IoError& why) {
  auto aside = platform::aside::move_aside(note, ingest::kQuarantineEnding);
  if (aside)
    platform::diagnostic::print("INGEST_QUARANTINE:",
                                fmt::format("{}: {}", note.string(), why.to_string()));
  return aside;
}

}  // namespace mox::live::quarantine
