/*
 * Makes the secret that a shell shares with its host and uses it to sign what is put into the
 * shell's spool. A random token is hashed into a key, the key's HMAC over a rendered event goes in
 * front of that event, and the result is queued in the shell's folder.
 */
#include <fmt/format.h>

#include "mox/platform/hex.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/proto/crypto.hpp"
#include "mox/proto/event_block.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/spool.hpp"
#include "shellchan.hpp"
#include "shellhost.hpp"

namespace mox::host::shellhost {

using platform::text::bytes_of;

// An absent file and a blank one both give no token, and close_shell then sends no last word.
std::optional<std::string> read_link_token(const fs::path& shell_folder) {
  auto text = platform::text_file::read(shell_folder / kTokenFile);
  if (!text) return std::nullopt;
  const std::string_view token = platform::text::trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

LinkKey link_key(std::string_view token) { return proto::crypto::sha256(bytes_of(token)); }

std::string hmac_hex(const LinkKey& key, std::string_view message) {
  return platform::hex::encode(proto::crypto::hmac_sha256(key, bytes_of(message)));
}

std::string close_event(std::string_view owner, std::string_view body) {
  return proto::event_block::render_event("shell_close", {{"from", std::string(owner)}}, body);
}

std::string signed_message(const LinkKey& key, std::string_view event) {
  // The MAC covers the event alone, without the digest or the space; the digest is 64 hex digits,
  // so the event begins at offset 65.
  return fmt::format("{} {}", hmac_hex(key, event), event);
}

ShellResult<> enqueue_for_shell(const fs::path& base, std::string_view owner,
                                std::string_view shell, std::string_view body) {
  if (const auto why = shellchan::uncarried(body))
    return std::unexpected(fmt::format("spool: {}", *why));
  if (auto queued = store::spool::enqueue(store::perch::shell_dir(base, owner, shell), "", body);
      !queued)
    return std::unexpected(fmt::format("spool: {}", queued.error().to_string()));
  return {};
}

std::string new_link_token() {
  const auto secret = proto::identity::secret_bytes(proto::identity::generate());
  // Sixteen bytes of a newly generated secret give a token of 32 hex digits.
  return platform::hex::encode(std::span(secret.data(), 16));
}

std::string shell_endpoint(std::string_view owner, std::string_view shell) {
  return fmt::format("{}/shells/{}", owner, shell);
}

}  // namespace mox::host::shellhost
