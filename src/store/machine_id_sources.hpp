#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/store/home.hpp"

// Where the machine id comes from: the installation's id files, else the
// home's own file, and the digest made of either.
namespace mox::store::machineid {

// The files that hold the installation's id, in the order they are tried:
// /etc/machine-id, then /var/lib/dbus/machine-id.
std::vector<std::filesystem::path> system_id_files();

// The trimmed content of the first of `files` that reads as UTF-8 text and is
// not blank; none when no file gives one.
std::optional<std::string> read_machine_guid(std::span<const std::filesystem::path> files);
std::optional<std::string> read_machine_guid();

// "machine-id" in the home's identity folder.
std::filesystem::path machine_id_path(const Home& home);

// The file's trimmed content; when it is missing, unreadable, not UTF-8 or
// blank, the public key of a fresh ed25519 key (64 lower-case hex digits) is
// written there and given. None when that write fails.
std::optional<std::string> machine_id_file(const Home& home);

// SHA-256 over "mox-machine-id:" and `raw` trimmed, as 64 lower-case hex digits.
std::string hash_machine_id(std::string_view raw);

// machine_id with the installation's id read from `system_files`.
std::optional<std::string> machine_id(const Home& home,
                                      std::span<const std::filesystem::path> system_files);

}  // namespace mox::store::machineid
