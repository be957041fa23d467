/*
 * Writes values as JSON text, putting U+FFFD for invalid UTF-8, where nlohmann's default handler
 * would throw.
 */
#include "mox/record/json.hpp"

namespace mox::record::json {

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace mox::record::json
