/*
 * Stores each shell as a folder under its owner, with an info file inside that describes it.
 * Listing walks the owner's folders and keeps those whose info reads back properly. Lookup tries
 * the query as a folder name first and then as an alias in the list. Removal uses that same
 * lookup, so it deletes the very folder a lookup would have reported.
 */
#include "mox/store/shellinfo.hpp"

#include <algorithm>
#include <system_error>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/record/json.hpp"
#include "mox/store/atomic.hpp"
#include "mox/store/perch.hpp"
#include "perch_places.hpp"
#include "record_file.hpp"

namespace mox::store::shellinfo {

namespace fs = std::filesystem;

namespace {

// A listed shell with the folder as it is on disk: its name as text may have
// lost bytes that were not UTF-8, and removal must hit the real folder.
struct Found {
  Shell shell;
  fs::path folder;
};

std::vector<Found> list_found(const fs::path& base, std::string_view owner) {
  std::vector<Found> found;
  // The owner becomes part of a path, so a name such as ".." or "a/b" must be stopped before the
  // folder is opened.
  if (!is_single_component(owner)) return found;
  std::error_code ec;
  fs::directory_iterator entries(perch::shells_dir(base, owner), ec);
  // An owner whose folder is missing or unreadable simply has no shells.
  if (ec) return found;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    // An error partway through ends the walk and keeps what was found so far.
    if (ec) break;
    // symlink_status does not follow links, so a link to a folder is not listed as a shell.
    const auto status = entries->symlink_status(ec);
    if (ec || !fs::is_directory(status)) continue;
    auto info = read_shell(entries->path());
    if (!info) continue;
    auto name = platform::text::from_utf8_lossy(entries->path().filename().native());
    found.push_back(Found{Shell{std::move(name), std::move(*info)}, entries->path()});
  }
  // Directory order is unspecified, so sorting gives callers a steady order and makes the first
  // alias match predictable. Names are compared in their lossy form, in which two different
  // folders can look equal.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.shell.first < b.shell.first; });
  return found;
}

std::optional<Found> lookup_found(const fs::path& base, std::string_view owner,
                                  std::string_view query) {
  // A folder name wins over an equal alias on another shell. A query that cannot be a folder name,
  // such as "a/b", skips this step but may still match an alias.
  if (is_single_component(owner) && is_single_component(query)) {
    const fs::path folder = perch::shell_dir(base, owner, query);
    if (auto info = read_shell(folder))
      return Found{Shell{std::string(query), std::move(*info)}, folder};
  }
  for (auto& found : list_found(base, owner)) {
    if (found.shell.second.alias == query) return std::move(found);
  }
  return std::nullopt;
}

std::string text_of(const ShellInfoError::AliasTaken& e) {
  return "AliasTaken(" + platform::debug_quote(e.name) + ")";
}
std::string text_of(const ShellInfoError::NotFound& e) {
  return "NotFound(" + platform::debug_quote(e.name) + ")";
}
std::string text_of(const ShellInfoError::Io& e) {
  return "Io(" + platform::debug_quote(e.error.to_string()) + ")";
}

}  // namespace

std::string ShellInfoError::to_string() const {
  // Overload resolution picks the text_of for the alternative held, so a new kind of error needs
  // its own overload to compile.
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

bool is_single_component(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // character.
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(kSeparators) == std::string_view::npos;
}

// Unreadable text, repeated keys, text that does not fit the record and a type other than "Shell"
// all give nullopt, so callers cannot tell them apart.
std::optional<ShellInfo> read_shell(const fs::path& shell_folder) {
  const auto text = record_file::read_text(perch::info_path(shell_folder));
  if (!text) return std::nullopt;
  auto info = record::from_text<ShellInfo>(*text, record::json::RepeatedKeys::Refuse);
  if (!info || info->type != "Shell") return std::nullopt;
  return std::move(*info);
}

platform::IoResult<> write_shell(const fs::path& shell_folder, const ShellInfo& info) {
  // The folder has to exist before the info file can be written into it.
  if (auto made = platform::folders::create_private(shell_folder); !made) return made;
  return atomic::write_atomic(perch::info_path(shell_folder),
                              record::json::dump_pretty(record::to_json(info)));
}

std::vector<Shell> list_shells(const fs::path& base, std::string_view owner) {
  std::vector<Shell> shells;
  for (auto& found : list_found(base, owner)) shells.push_back(std::move(found.shell));
  return shells;
}

std::optional<Shell> lookup_shell(const fs::path& base, std::string_view owner,
                                  std::string_view query) {
  auto found = lookup_found(base, owner, query);
  if (!found) return std::nullopt;
  return std::move(found->shell);
}

std::expected<std::string, ShellInfoError> remove_shell(const fs::path& base,
                                                        std::string_view owner,
                                                        std::string_view query) {
  auto found = lookup_found(base, owner, query);
  if (!found) return std::unexpected(ShellInfoError{ShellInfoError::NotFound{std::string(query)}});
  std::error_code ec;
  // Uses the path as found on disk, not one rebuilt from the shell's name. If this fails, part of
  // the contents may already be gone.
  fs::remove_all(found->folder, ec);
  if (ec) {
    return std::unexpected(
        ShellInfoError{ShellInfoError::Io{platform::IoError::from_errno(ec.value())}});
  }
  // Returns the folder name, which differs from the query when the shell was found by alias.
  return std::move(found->shell.first);
}

}  // namespace mox::store::shellinfo
