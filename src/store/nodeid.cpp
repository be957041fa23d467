/*
 * Loads the home's node signing key from its hex text, and finds a label for this machine from the
 * environment or the host name. Failures of either kind come back as none, without a reason.
 */
#include "mox/store/nodeid.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "mox/platform/env.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "record_file.hpp"

namespace mox::store::nodeid {

namespace {

// Not set, not UTF-8 and blank are all treated alike, so machine_label can go on to its next
// source.
std::optional<std::string> usable_label(const std::optional<std::string>& raw) {
  if (!raw || !platform::text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last stays zero and ends even a name that
  // fills the rest.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  // Exactly 64 digits are needed for 32 bytes; this check also bounds the copy below.
  if (text.size() != 2 * bytes.size()) return std::nullopt;
  const auto decoded = platform::hex::decode(text);
  if (!decoded) return std::nullopt;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

std::optional<proto::identity::SigningKey> load_node_key(const Home& home) {
  const auto text = record_file::read_text(home.node_key_path());
  if (!text) return std::nullopt;
  // Trimming lets the file end in a newline, which the length check would refuse.
  const auto seed = parse_hex32(platform::text::trim(*text));
  if (!seed) return std::nullopt;
  return proto::identity::from_seed(*seed);
}

LabelSource system_label_source() {
  return LabelSource{[] { return platform::env::get("COMPUTERNAME"); }, system_host_name};
}

std::optional<std::string> machine_label(const LabelSource& source) {
  if (auto label = usable_label(source.computer_name())) return label;
  // The host name is asked for only when the first source gave nothing usable.
  return usable_label(source.host_name());
}

std::optional<std::string> machine_label() { return machine_label(system_label_source()); }

}  // namespace mox::store::nodeid
