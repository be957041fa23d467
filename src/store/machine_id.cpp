#include "mox/store/machine_id.hpp"

#include "machine_id_sources.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/text.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/atomic.hpp"
#include "record_file.hpp"
#include "release.hpp"

namespace mox::store::machineid {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashPrefix = "mox-machine-id:";

std::optional<std::string> trimmed_text_of(const fs::path& file) {
  const auto text = record_file::read_text(file);
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The identity folder holds keys beside this file, so it is made owner-only.
void make_identity_folder(const fs::path& folder) {
  // A folder that could not be made fails the write into it, which gives no id.
  (void)platform::folders::create_private(folder);
}

}  // namespace

std::vector<fs::path> system_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::optional<std::string> read_machine_guid(std::span<const fs::path> files) {
  for (const auto& file : files)
    if (auto value = trimmed_text_of(file)) return value;
  return std::nullopt;
}

std::optional<std::string> read_machine_guid() {
  const auto files = system_id_files();
  return read_machine_guid(files);
}

fs::path machine_id_path(const Home& home) { return home.identity_dir() / "machine-id"; }

std::optional<std::string> machine_id_file(const Home& home) {
  const fs::path path = machine_id_path(home);
  if (auto kept = trimmed_text_of(path)) return kept;
  // Only the public half is kept: the value is an id, not a secret to prove.
  const auto key = proto::identity::generate();
  std::string fresh = proto::identity::pubkey_hex(proto::identity::verifying_key(key));
  make_identity_folder(path.parent_path());
  if (!atomic::write_secret_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

std::string hash_machine_id(std::string_view raw) {
  std::string input(kHashPrefix);
  input += platform::text::trim(raw);
  return release::sha256_hex(input);
}

std::optional<std::string> machine_id(const Home& home, std::span<const fs::path> system_files) {
  auto raw = read_machine_guid(system_files);
  if (!raw) raw = machine_id_file(home);
  if (!raw) return std::nullopt;
  return hash_machine_id(*raw);
}

std::optional<std::string> machine_id(const Home& home) {
  const auto files = system_id_files();
  return machine_id(home, files);
}

}  // namespace mox::store::machineid
