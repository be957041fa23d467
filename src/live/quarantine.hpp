#pragma once

#include <filesystem>

#include "mox/platform/io_error.hpp"

// Notes that cannot be read are set aside rather than retried on every pulse.
namespace mox::live::quarantine {

// Renames `note` to "{note}.bad" beside it (or "{note}.bad.N" when that is
// taken, so an earlier one is never replaced) and reports
// "INGEST_QUARANTINE:{note}: {why}" on stderr. Gives the new path.
[[nodiscard]] platform::IoResult<std::filesystem::path> move_aside(
    const std::filesystem::path& note, const platform::IoError& why);

}  // namespace mox::live::quarantine
