#include "mox/wire/net_types.hpp"

#include <fmt/format.h>

namespace mox::wire::net {

std::string PairError::to_string() const {
  switch (kind) {
    case PairErrorKind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", text);
    case PairErrorKind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case PairErrorKind::Busy:
      if (retry_secs) return fmt::format("rate-limited \u2014 retry in {}s", *retry_secs);
      return "responder busy with another ceremony";
    case PairErrorKind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text);
    case PairErrorKind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case PairErrorKind::Other:
      return text;
  }
  return text;
}

std::string_view PairError::class_name() const {
  switch (kind) {
    case PairErrorKind::NoSeedHolder:
      return "no-seed-holder";
    case PairErrorKind::WrongCode:
      return "wrong-code";
    case PairErrorKind::Busy:
      return "rate-limited";
    case PairErrorKind::UnknownSubnet:
      return "unknown-subnet";
    case PairErrorKind::ClockSkew:
      return "clock-skew";
    case PairErrorKind::Other:
      return "other";
  }
  return "other";
}

std::optional<std::uint64_t> PairError::retry_after_secs() const {
  return kind == PairErrorKind::Busy ? retry_secs : std::nullopt;
}

}  // namespace mox::wire::net
