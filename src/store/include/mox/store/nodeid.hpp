#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox/proto/identity.hpp"
#include "mox/store/home.hpp"

// This node's own identity: its signing key in identity/node.key and a
// readable name of the machine.
namespace mox::store::nodeid {

// The key from the trimmed hex seed in node.key; none on any fault.
std::optional<proto::identity::SigningKey> load_node_key(const Home& home);

// Exactly 64 hex digits (either case) as 32 bytes, high nibble first.
std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

// Where the machine label comes from; each source gives none when it has nothing.
struct LabelSource {
  std::function<std::optional<std::string>()> computer_name;  // COMPUTERNAME
  std::function<std::optional<std::string>()> host_name;      // gethostname()
};

LabelSource system_label_source();

// The first source whose text is UTF-8 and not blank, trimmed; none otherwise.
std::optional<std::string> machine_label(const LabelSource& source);
std::optional<std::string> machine_label();

}  // namespace mox::store::nodeid
