/*
 * Hands an effect to the journal and inverts its answer, so that a repeated key gives false and a
 * first run true.
 */
#include "journaled.hpp"

namespace mox::broker {

std::expected<bool, std::string> apply_once(journal::EffectJournal& journal, std::uint64_t scope,
                                            std::uint64_t op_id, journal::EffectKind kind,
                                            std::string_view failure, journal::Action effect) {
  auto already_done =
      journal::already_done_or_run(journal, {scope, op_id}, kind, std::move(effect));
  // The prefix goes in as it is, so `failure` must bring its own separator.
  if (!already_done) return std::unexpected(std::string(failure) + already_done.error().message);
  return !*already_done;
}

}  // namespace mox::broker
