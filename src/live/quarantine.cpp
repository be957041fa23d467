#include "quarantine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "mox/live/ingest.hpp"

namespace mox::live::quarantine {
namespace {

namespace fs = std::filesystem;
using platform::IoError;

// Enough for any folder a person looks after; past it the note stays put.
constexpr int kMaxSuffix = 1000;

fs::path candidate(const fs::path& note, int n) {
  fs::path aside = note;
  aside += ingest::kQuarantineEnding;
  if (n > 0) aside += fmt::format(".{}", n);
  return aside;
}

}  // namespace

platform::IoResult<fs::path> move_aside(const fs::path& note, const IoError& why) {
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const fs::path aside = candidate(note, n);
    if (::renameat2(AT_FDCWD, note.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      fmt::print(stderr, "INGEST_QUARANTINE:{}: {}\n", note.string(), why.to_string());
      return aside;
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, note.string()));
  }
  return std::unexpected(IoError::from_errno(EEXIST, candidate(note, kMaxSuffix).string()));
}

}  // namespace mox::live::quarantine
