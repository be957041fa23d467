/*
 * Makes and removes randomly named temporary folders, keeping each path registered with
 * stop_signals for as long as the folder may exist. make registers a name before creating the
 * folder and tries another if the name is taken; remove deletes first and unregisters afterwards.
 */
#include "mox/platform/temporary_folder.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "mox/platform/os_random.hpp"
#include "mox/platform/stop_signals.hpp"

namespace mox::platform::temporary_folder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six letters of 62 leave another run's folder in the way only by chance.
constexpr int kTries = 100;

}  // namespace

IoResult<fs::path> make(std::string_view prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "temporary folder"));
  for (int tries = 0; tries < kTries; ++tries) {
    std::array<std::uint8_t, 6> random{};
    if (auto filled = os_random::fill(random); !filled) return std::unexpected(filled.error());
    std::string name = std::string(prefix) + '-';
    // A byte of 65 gives 65 % 62 = 3, the letter D.
    for (const std::uint8_t byte : random) name += kLetters[byte % kLetters.size()];
    const fs::path folder = base / name;
    // Registered before mkdir, so a stop between the two steps cannot leave an unknown folder
    // behind.
    stop_signals::remove_at_stop(folder);
    // mkdir fails if anything already has this name, so success means the folder is new; 0700
    // keeps other users out.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // Saved first because the call below may change errno.
    const int failed = errno;
    stop_signals::forget_at_stop(folder);
    if (failed != EEXIST) return std::unexpected(IoError::from_errno(failed, folder.string()));
  }
  return std::unexpected(IoError::from_errno(EEXIST, (base / prefix).string() + "-*"));
}

void remove(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // Done last, so a stop during the deletion still finds the folder registered.
  stop_signals::forget_at_stop(folder);
}

}  // namespace mox::platform::temporary_folder
