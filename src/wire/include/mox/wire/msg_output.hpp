/*
 * Describes the events that report on one session, each naming it by session_id. The structs hold
 * data alone; their record_fields tables drive both writing and reading.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mox/record/record.hpp"

// Events about a session's terminal: its output, its size and its end.
namespace mox::wire::msg {

struct OutputEvent {
  std::uint64_t session_id = 0;
  // Required, so an event without it is refused; the 0 here is a starting value for code that
  // builds one, not a fallback for reading.
  std::uint64_t seq = 0;
  // Base64 text, since JSON strings cannot carry arbitrary bytes; 3 raw bytes become 4 characters.
  std::string data_b64;  // not looked into on reading; decode it with platform::base64::decode

  static constexpr std::string_view record_name = "OutputEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &OutputEvent::session_id),
                      record::required("seq", &OutputEvent::seq),
                      record::required("data_b64", &OutputEvent::data_b64)};
  }
};

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  static constexpr std::string_view record_name = "SizeEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &SizeEvent::session_id),
                      record::required("rows", &SizeEvent::rows),
                      record::required("cols", &SizeEvent::cols)};
  }
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // written as null when unknown

  static constexpr std::string_view record_name = "ExitEvent";
  static constexpr auto record_fields() {
    // Without omit_if_empty the code key stays in the text as null, which keeps an unknown code
    // distinct from an exit code of 0.
    return std::tuple{record::required("session_id", &ExitEvent::session_id),
                      record::optional("code", &ExitEvent::code)};
  }
};

}  // namespace mox::wire::msg
