/*
 * Builds start lines as text in two syntaxes, Windows and /bin/sh, and filters the environments
 * that go with them. cmd_start_line and sh_start_line both draw their settings from
 * forwarded_settings, and each silently skips those its syntax cannot carry. The functions keep no
 * state and report no errors.
 */
#include "launch_line.hpp"

namespace mox::launcher::launch_line {

void quote_arg(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  // Backslashes are held back until the next character shows whether they stand before a quote.
  // `a\b c` keeps its single one, while a backslash followed by a quote comes out as three
  // backslashes and the quote.
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // The closing quote follows, so a trailing run is doubled: `C:\my dir\` becomes `"C:\my dir\\"`.
  out.append(2 * backslashes, '\\');
  out += '"';
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  quote_arg(line, program);
  for (const auto& arg : args) {
    line += ' ';
    quote_arg(line, arg);
  }
  return line;
}

Pairs forwarded_settings(const Pairs& env) {
  Pairs forwarded;
  for (const auto& [name, value] : env)
    if (name.starts_with("MOX_")) forwarded.emplace_back(name, value);
  return forwarded;
}

Pairs service_environment(const Pairs& env) {
  Pairs kept;
  for (const auto& pair : env)
    if (pair.first == "PATH" || pair.first == "HOME" || pair.first == "XDG_RUNTIME_DIR")
      kept.push_back(pair);
  return kept;
}

std::string cmd_start_line(std::string_view program, const std::vector<std::string>& args,
                           const Pairs& env) {
  std::string line = "cmd.exe /c ";
  for (const auto& [name, value] : forwarded_settings(env))
    if (value.find('"') == std::string::npos) line += "set \"" + name + "=" + value + "\" & ";
  // `start` takes a first quoted text as the window title; the empty one keeps a quoted program
  // path from being read as that.
  line += "start \"\" /b ";
  line += command_line(program, args);
  return line;
}

namespace {

// Only a name of letters, digits and underscores can stand before a command
// as an assignment; another would be taken for the program.
bool is_sh_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string sh_quote(std::string_view arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string sh_start_line(std::string_view program, const std::vector<std::string>& args,
                          const Pairs& env) {
  std::string line;
  for (const auto& [name, value] : forwarded_settings(env))
    if (is_sh_name(name)) line += name + "=" + sh_quote(value) + " ";
  // With `exec` the program replaces the shell and keeps its pid, so the pid of the started shell
  // is the program's.
  line += "exec " + sh_quote(program);
  for (const auto& arg : args) line += " " + sh_quote(arg);
  return line;
}

}  // namespace mox::launcher::launch_line
