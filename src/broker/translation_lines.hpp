#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

// The line protocol between the broker and a translation binary: one compact
// JSON object per line each way.
namespace mox::broker::translation {

// Broker to binary.
struct InitLine {
  std::string endpoint_id;
  std::string node;
};
struct EventLine {
  std::string envelope;
};
// Tells the binary that typed input arrived; the bytes themselves never go.
struct InputLine {};

using ToBinary = std::variant<InitLine, EventLine, InputLine>;

// The compact JSON text with "type" first, without the line end.
std::string encode_line(const ToBinary& message);

// Binary to broker.
struct Key {
  std::string key;
};
struct Text {
  std::string text;
};
struct Delay {
  std::uint64_t delay_ms = 0;
};
// Ends the job as committed, whatever its value.
struct Commit {};

using KeyCmd = std::variant<Key, Text, Delay, Commit>;

inline constexpr std::string_view kNoKeyCmdForm =
    "data did not match any variant of untagged enum KeyCmd";

// Reads a line as the first of Key, Text, Delay, Commit that it fits: the
// form's key present once with a value of the right type; other keys are
// ignored. The JSON reader's message for a line that is not JSON.
[[nodiscard]] std::expected<KeyCmd, std::string> read_key_cmd(std::string_view line);

}  // namespace mox::broker::translation
