#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/record/record.hpp"

// The records of an agent's shells: BASE/OWNER/shells/SHELL/info.json.
namespace mox::store::shellinfo {

struct ShellInfo {
  std::string type;  // "Shell" for a shell record
  std::string owner;
  std::string adapter_name;
  std::string status;  // "online" or "offline" as the shell host writes it
  std::optional<std::string> alias;

  friend bool operator==(const ShellInfo&, const ShellInfo&) = default;

  static constexpr std::string_view record_name = "ShellInfo";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("type", &ShellInfo::type),
        record::required("owner", &ShellInfo::owner),
        record::required("adapter_name", &ShellInfo::adapter_name),
        record::required("status", &ShellInfo::status),
        record::optional("alias", &ShellInfo::alias).omit_if_empty(),
    };
  }
};

struct ShellInfoError {
  struct AliasTaken {
    std::string name;
  };
  struct NotFound {
    std::string name;
  };
  struct Io {
    platform::IoError error;
  };
  using Kind = std::variant<AliasTaken, NotFound, Io>;
  Kind kind;

  // The kind's name and its payload in parentheses, e.g. NotFound("x").
  std::string to_string() const;
};

using Shell = std::pair<std::string, ShellInfo>;  // folder name, record

// Not empty, not "." or "..", no "/", "\" or NUL: a name that stays one folder deep.
bool is_single_component(std::string_view name);

// None when "info.json" is missing, unreadable, malformed or not a "Shell" record.
std::optional<ShellInfo> read_shell(const std::filesystem::path& shell_folder);
// Creates the folder when missing and replaces "info.json" atomically (pretty JSON).
[[nodiscard]] platform::IoResult<> write_shell(const std::filesystem::path& shell_folder,
                                               const ShellInfo& info);
// The owner's shells in ascending name order; real folders only (links are skipped).
std::vector<Shell> list_shells(const std::filesystem::path& base, std::string_view owner);
// By folder name first, else the first shell (in name order) with that alias.
std::optional<Shell> lookup_shell(const std::filesystem::path& base, std::string_view owner,
                                  std::string_view query);
// Deletes the found shell's folder; returns its folder name.
[[nodiscard]] std::expected<std::string, ShellInfoError> remove_shell(
    const std::filesystem::path& base, std::string_view owner, std::string_view query);

}  // namespace mox::store::shellinfo
