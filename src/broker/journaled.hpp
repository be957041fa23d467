#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mox/journal/effect_journal.hpp"

namespace mox::broker {

// The key scope of the network requests: dials, stream opens and stream sends
// draw on one space of op_ids.
inline constexpr std::uint64_t kNetOpScope = 0;

// A request's effect through the effect journal, run at most once for the key
// (scope, op_id). Gives whether it ran now (the reply's `applied_now`), or the
// journal's or the effect's failure as "{failure}{message}".
[[nodiscard]] std::expected<bool, std::string> apply_once(journal::EffectJournal& journal,
                                                          std::uint64_t scope, std::uint64_t op_id,
                                                          journal::EffectKind kind,
                                                          std::string_view failure,
                                                          journal::Action effect);

}  // namespace mox::broker
