#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "mox/platform/io_error.hpp"

// Whole-file replacement of record files: the bytes go to a temporary file
// beside the target, reach the disk, and are renamed over the target, so a
// reader sees the old or the new content and never a part.
namespace mox::store::atomic {

using RenameFn = std::function<platform::IoResult<>(const std::filesystem::path& from,
                                                    const std::filesystem::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// One replacing rename(2).
[[nodiscard]] platform::IoResult<> rename_once(const std::filesystem::path& from,
                                               const std::filesystem::path& to);
void sleep_for(std::chrono::milliseconds pause);

// The steps that tests replace.
struct Ops {
  RenameFn rename = rename_once;
  SleepFn sleep = sleep_for;
};

// EACCES and EBUSY are worth another attempt; without an errno, a
// permission-denied kind is.
bool is_transient(const platform::IoError& error);

// The pause after `failures` failed attempts: min(2 x failures, 50) ms.
std::chrono::milliseconds backoff(std::uint32_t failures);

// Runs `op` until it succeeds, fails for good, or has failed `max_attempts`
// times; the result is the first value or the last error.
template <class Op>
requires requires(Op& op) {
  { op().error() } -> std::convertible_to<const platform::IoError&>;
}
std::invoke_result_t<Op&> retry(std::uint32_t max_attempts, Op&& op,
                                const SleepFn& sleep = sleep_for) {
  for (std::uint32_t failures = 0;;) {
    auto result = op();
    if (result) return result;
    ++failures;
    if (failures >= max_attempts || !is_transient(result.error())) return result;
    sleep(backoff(failures));
  }
}

inline constexpr std::uint32_t kRenameAttempts = 10;

[[nodiscard]] platform::IoResult<> rename_with_retry(const std::filesystem::path& from,
                                                     const std::filesystem::path& to,
                                                     const Ops& ops = {});

// Replaces `target` with exactly `bytes`, or leaves its previous content and
// returns the error of the step that failed. Creates no folder. Where the file
// system allows, the bytes are written to a file without a name that gets its
// temporary name "<name>.<pid>-<n>.tmp" only just before the rename; the
// temporaries of this target left by writers that are gone are removed once
// the target is replaced.
[[nodiscard]] platform::IoResult<> write_atomic(const std::filesystem::path& target,
                                                std::string_view bytes, const Ops& ops = {});

// The same for files holding keys or seeds: the new file is readable and
// writable by its owner only (mode 0600) from its creation on.
[[nodiscard]] platform::IoResult<> write_secret_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, const Ops& ops = {});

}  // namespace mox::store::atomic
