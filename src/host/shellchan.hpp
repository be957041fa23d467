#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/store/home.hpp"

// Emptying a broker-hosted shell's spool into its session: one line per
// message, strictly one at a time, each marked delivered only once the broker
// says it was applied. What is not acknowledged stays for the next flush; a
// row that cannot be read or carried is set aside with why, so the rows after
// it still flow.
namespace mox::host::shellchan {

namespace fs = std::filesystem;

// How long one message may wait for its "applied" before the flush gives up.
inline constexpr std::chrono::milliseconds kAppliedBound{10000};

// Why `body` cannot be typed into a shell as one line exactly as written, or
// none when it can: a line feed inside it would end the line early, and the
// body and its line feed must fit in one input frame.
std::optional<std::string> uncarried(std::string_view body);

// Makes sure the daemon of `home` runs ("daemon start: {e}"), then delivers
// through its broker. Gives the number of messages delivered.
[[nodiscard]] std::expected<std::size_t, std::string> flush_shell(const store::Home& home,
                                                                  const fs::path& base,
                                                                  std::string_view owner,
                                                                  std::string_view shell);

[[nodiscard]] std::expected<std::size_t, std::string> deliver_spool(
    std::string_view pipe_name, const fs::path& base, std::string_view owner,
    std::string_view shell, std::chrono::milliseconds applied_bound = kAppliedBound);

}  // namespace mox::host::shellchan
