#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Program resolution: turns the program text of a spawn request into the file
// that is really started and the arguments placed before the request's own.
// One resolver serves both conventions; only the host's (POSIX) is used to
// start children, the Windows one is kept as pure functions.
namespace mox::term::winprog {

enum class ProgramKind { Direct, Batch, PowerShell };

struct WinCommand {
  std::string program;
  std::vector<std::string> prefix_args;

  friend bool operator==(const WinCommand&, const WinCommand&) = default;
};

struct Found {
  std::string path;
  ProgramKind kind = ProgramKind::Direct;

  friend bool operator==(const Found&, const Found&) = default;
};

// Tells whether a candidate path is a startable file.
using FilePredicate = std::function<bool(const std::string& path)>;

// The rules of one platform's program search.
struct Conventions {
  char list_separator;  // between the entries of PATH
  bool quoted_entries;  // double quotes group and are removed from PATH entries
  std::string_view dir_separators;
  bool by_extension;  // an extension skips the search and picks the runner; PATHEXT applies
  FilePredicate is_program;
};

// ";" lists with quotes, "\" or "/", PATHEXT and runners by extension.
Conventions windows_rules(FilePredicate is_file);
// ":" lists, "/", the first regular executable file; scripts start through their "#!" line.
Conventions posix_rules(FilePredicate is_program);
// With program_search::is_executable_file.
Conventions posix_rules();

// PATH split into directories by `rules` (program_search::split_list): empty
// entries are dropped, so a bare name is never looked for in the current
// folder unless PATH names it.
std::vector<std::string> split_path_list(std::string_view text, const Conventions& rules);

// PATHEXT entries: trimmed, empty ones dropped, "." put in front where missing,
// order and case kept. Unset or invalid UTF-8 gives ".COM;.EXE;.BAT;.CMD".
std::vector<std::string> parse_pathext(std::optional<std::string_view> raw);

// The kind that `lower_ext` (lower case, without the dot) gives a file.
Found classify(std::string path, std::string_view lower_ext);

std::optional<Found> search(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& extensions, const Conventions& rules);

// The command for a search outcome; not found keeps the program text unchanged.
WinCommand command_for(std::string_view program, const std::optional<Found>& found);

WinCommand resolve_command(std::string_view program, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& extensions, const Conventions& rules);
// The host's resolution: a bare name is searched on this process's PATH
// (program_search::find_in_path); unset PATH finds nothing. Never fails.
WinCommand resolve_command(std::string_view program);

}  // namespace mox::term::winprog
