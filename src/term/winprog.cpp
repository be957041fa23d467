/*
 * Turns a program name into the command that starts it: the file itself, or `cmd.exe` or
 * `powershell.exe` with the file as argument. `search` finds the file and gives its kind, and
 * `command_for` builds the command from both. What differs between Windows and POSIX, including
 * the test for a usable file, travels in a `Conventions` value, so either set of rules works on
 * any system. The `resolve_command` that takes only a name goes its own way: it reads PATH itself
 * and adds no runner.
 */
#include "mox/term/winprog.hpp"

#include "mox/platform/env.hpp"
#include "mox/platform/program_search.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::term::winprog {
namespace text = platform::text;

namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// The extension of a file name: after its last dot, unless that dot starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // `.profile` has no extension, but `tool.` has an empty one, which still counts as present in
  // `search`.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join(std::string_view dir, std::string_view file, const Conventions& rules) {
  std::string out(dir);
  // `C:\a\` and `x` give `C:\a\x`, while `/a` and `x` give `/a/x`; an empty directory gives just
  // the file name.
  if (!out.empty() && rules.dir_separators.find(out.back()) == std::string_view::npos) out += '/';
  out += file;
  return out;
}

Found classify_by(std::string path, const Conventions& rules) {
  if (!rules.by_extension) return Found{std::move(path), ProgramKind::Direct};
  // Only the last part of the path counts, or `/my.dir/tool` would have the extension `dir/tool`.
  const auto last_sep = path.find_last_of(rules.dir_separators);
  const std::string_view name = last_sep == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(last_sep + 1);
  // A copy of its own, made before `path` is moved away, as `name` points into `path`.
  const std::string ext = text::to_lower_ascii(extension_of(name).value_or(""));
  return classify(std::move(path), ext);
}

}  // namespace

Conventions windows_rules(FilePredicate is_file) {
  return Conventions{';', true, "\\/", true, std::move(is_file)};
}

Conventions posix_rules(FilePredicate is_program) {
  return Conventions{':', false, "/", false, std::move(is_program)};
}

Conventions posix_rules() {
  return posix_rules(
      [](const std::string& path) { return platform::program_search::is_executable_file(path); });
}

std::vector<std::string> split_path_list(std::string_view text, const Conventions& rules) {
  return platform::program_search::split_list(text, rules.list_separator, rules.quoted_entries);
}

std::vector<std::string> parse_pathext(std::optional<std::string_view> raw) {
  const std::string_view list = raw && text::is_valid_utf8(*raw) ? *raw : kDefaultPathext;
  std::vector<std::string> entries;
  std::size_t start = 0;
  // With ` .exe ;;cmd`, 11 characters long, `start` is 0, 7 and 8, then 12, which ends the loop:
  // the last entry ends at the size, and the step past it goes beyond.
  while (start <= list.size()) {
    auto end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = text::trim(list.substr(start, end - start));
    if (!entry.empty())
      entries.push_back(entry.starts_with('.') ? std::string(entry) : "." + std::string(entry));
    start = end + 1;
  }
  return entries;
}

// Expects the extension in lower case and without its dot.
Found classify(std::string path, std::string_view lower_ext) {
  if (lower_ext == "cmd" || lower_ext == "bat") return Found{std::move(path), ProgramKind::Batch};
  if (lower_ext == "ps1") return Found{std::move(path), ProgramKind::PowerShell};
  return Found{std::move(path), ProgramKind::Direct};
}

std::optional<Found> search(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& extensions, const Conventions& rules) {
  const auto last_sep = program.find_last_of(rules.dir_separators);
  const bool has_dir = last_sep != std::string_view::npos;
  const std::string_view name = has_dir ? program.substr(last_sep + 1) : program;

  if (rules.by_extension) {
    // Returned without asking whether the file exists: `findstr.exe` comes back as written, and a
    // missing `run.cmd` still gets `cmd.exe`.
    if (extension_of(name)) return classify_by(std::string(program), rules);
    // With a directory part the candidate is the program text plus the extension,
    // which keeps the text's own separators.
    if (has_dir) {
      for (const auto& ext : extensions) {
        std::string candidate = std::string(program) + ext;
        if (rules.is_program(candidate)) return classify_by(std::move(candidate), rules);
      }
    } else {
      // Directories outside, extensions inside: `.EXE` in the first directory beats `.COM` in the
      // second.
      for (const auto& dir : dirs)
        for (const auto& ext : extensions) {
          std::string candidate = join(dir, std::string(name) + ext, rules);
          if (rules.is_program(candidate)) return classify_by(std::move(candidate), rules);
        }
    }
  }

  // The name without an added extension. Under Windows rules this comes only after every directory
  // was tried with every extension, so `/b/tool.EXE` beats `/a/tool`.
  if (has_dir) {
    if (rules.is_program(std::string(program)))
      return Found{std::string(program), ProgramKind::Direct};
    return std::nullopt;
  }
  for (const auto& dir : dirs) {
    std::string candidate = join(dir, name, rules);
    if (rules.is_program(candidate)) return Found{std::move(candidate), ProgramKind::Direct};
  }
  return std::nullopt;
}

WinCommand command_for(std::string_view program, const std::optional<Found>& found) {
  // Not found is no error here: the text goes on unchanged.
  if (!found) return WinCommand{std::string(program), {}};
  switch (found->kind) {
    case ProgramKind::Batch:
      return WinCommand{"cmd.exe", {"/d", "/c", found->path}};
    case ProgramKind::PowerShell:
      return WinCommand{"powershell.exe", {"-NoProfile", "-File", found->path}};
    case ProgramKind::Direct:
      break;
  }
  return WinCommand{found->path, {}};
}

WinCommand resolve_command(std::string_view program, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& extensions, const Conventions& rules) {
  return command_for(program, search(program, dirs, extensions, rules));
}

WinCommand resolve_command(std::string_view program) {
  // A name with a slash is already a path and skips PATH. With PATH unset or without a match, the
  // name is also returned as given.
  if (program.find('/') == std::string_view::npos) {
    const auto path = platform::env::get("PATH");
    if (auto found = path ? platform::program_search::find_in_path(program, *path) : std::nullopt)
      return WinCommand{found->native(), {}};
  }
  return WinCommand{std::string(program), {}};
}

}  // namespace mox::term::winprog
