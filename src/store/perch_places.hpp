#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mox/store/perch.hpp"

// The placement of perches by the kind of their name, and the reading of a
// perch's record. Path functions never touch the disk.
namespace mox::store::perch {

// How a perch name is placed in the owlery.
enum class PerchKind {
  Top,     // directly in the owlery
  Psyche,  // PARENT-psyche, nested under PARENT
  Worker,  // PARENT-wDIGITS, nested under PARENT
};

std::filesystem::path info_path(const std::filesystem::path& folder);

// A top-level name lies at BASE/NAME; a Psyche or worker name at
// BASE/PARENT/nested/NAME, the parent the given one or else derived from the
// name. Nesting is one level deep.
std::filesystem::path perch_dir_in(const std::filesystem::path& base, std::string_view name,
                                   std::optional<std::string_view> parent = std::nullopt);

// The folder of an owner's shells, a plain join as shell_dir is.
std::filesystem::path shells_dir(const std::filesystem::path& base, std::string_view owner);

PerchKind classify_name(std::string_view name);
bool is_worker_name(std::string_view name);
std::optional<std::string> derived_parent(std::string_view name, PerchKind kind);

// The folder's "info.json" as a generic JSON value; none after 5 failed reads.
std::optional<nlohmann::ordered_json> read_info_value(const std::filesystem::path& folder);
// The record's "status" when it is a string.
std::optional<std::string> read_status(const std::filesystem::path& folder);
// The perch status of NAME under BASE when it has one, else the given pid.
bool is_agent_alive(std::string_view name, std::uint32_t pid, const std::filesystem::path& base);

}  // namespace mox::store::perch
