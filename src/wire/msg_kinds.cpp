/*
 * Builds the error text for an unknown command kind, with the kind itself passed through
 * debug_quote.
 */
#include "mox/wire/msg_kinds.hpp"

#include "mox/platform/debug_quote.hpp"

namespace mox::wire::msg::kind {

std::string unknown_kind_message(std::string_view kind) {
  return "unknown command kind " + platform::debug_quote(kind);
}

}  // namespace mox::wire::msg::kind
