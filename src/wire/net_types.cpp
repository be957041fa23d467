/*
 * Gives each alternative of PairError a sentence for people and a short class name, and gives
 * Busy's retry delay where there is one. The public methods visit the variant and overload
 * resolution picks the helper, so a new alternative needs both a text_of and a class_of before
 * this compiles.
 */
#include "mox/wire/net_types.hpp"

#include <fmt/format.h>

namespace mox::wire::net {

namespace {

std::string text_of(const PairError::NoSeedHolder& e) {
  return fmt::format("no seed-holder found: {}", e.reason);
}
std::string text_of(const PairError::WrongCode&) {
  return "pairing confirmation failed (wrong code?)";
}
std::string text_of(const PairError::Busy& e) {
  // With retry_secs at 30 the text ends in "retry in 30s"; the class name is "rate-limited" with
  // or without a delay.
  if (e.retry_secs) return fmt::format("rate-limited \u2014 retry in {}s", *e.retry_secs);
  return "responder busy with another ceremony";
}
std::string text_of(const PairError::UnknownSubnet& e) {
  return fmt::format("responder holds no subnet '{}'", e.subnet);
}
std::string text_of(const PairError::ClockSkew&) {
  return "TOTP step rejected \u2014 check this machine's clock";
}
std::string text_of(const PairError::Other& e) { return e.text; }

std::string_view class_of(const PairError::NoSeedHolder&) { return "no-seed-holder"; }
std::string_view class_of(const PairError::WrongCode&) { return "wrong-code"; }
std::string_view class_of(const PairError::Busy&) { return "rate-limited"; }
std::string_view class_of(const PairError::UnknownSubnet&) { return "unknown-subnet"; }
std::string_view class_of(const PairError::ClockSkew&) { return "clock-skew"; }
std::string_view class_of(const PairError::Other&) { return "other"; }

}  // namespace

std::string PairError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

std::string_view PairError::class_name() const {
  return std::visit([](const auto& k) { return class_of(k); }, kind);
}

// Empty both for other errors and for a Busy without a delay.
std::optional<std::uint64_t> PairError::retry_after_secs() const {
  const auto* busy = std::get_if<Busy>(&kind);
  return busy ? busy->retry_secs : std::nullopt;
}

}  // namespace mox::wire::net
