/*
 * Splits command text into words and fills their "{key}" holes. expand_argv() joins the two steps:
 * split_command() runs first and substitute_template() then works on each word, so blanks and
 * quotes in a value neither split nor group. The first failure ends the expansion and no partial
 * list is returned. resolve_program() stands apart and looks for the program's file on disk.
 */
#include "mox/runtime/command_template.hpp"

#include <fmt/format.h>

#include <system_error>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"

namespace mox::runtime::runner {
namespace {

// What an unclosed "{" reports as its key, at most this many characters.
constexpr std::size_t kUnclosedKeyChars = 16;

// Counts code points, not bytes, so the cut does not fall inside a character; a shorter text is
// returned whole.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count && end < text.size(); ++i)
    platform::text::next_code_point(text, end);
  return text.substr(0, end);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// exec would take the word only up to the NUL, and run what nobody wrote.
RuntimeError nul_in(std::string what) {
  return RuntimeError{RuntimeError::Spawn{
      platform::IoError{platform::IoErrorKind::InvalidInput, "a NUL byte in " + std::move(what)}}};
}

bool is_file(const std::filesystem::path& path) {
  // With an error code the check does not throw on a file system error: a path that cannot be
  // examined counts as no file.
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// No dot in the last component other than at its start; "tool." has an empty one.
bool has_extension(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  // Dots in folder names do not count, as in "v1.2/tool". Searching from 1 passes over the dot of
  // ".tool", and an empty name simply finds nothing.
  return name.find('.', 1) != std::string::npos;
}

}  // namespace

RuntimeResult<std::string> substitute_template(std::string_view command_template,
                                               const TemplateVars& vars) {
  // The template is checked once as a whole, so in the loop just the filled-in values need the
  // check.
  if (holds_nul(command_template))
    return std::unexpected(nul_in(platform::debug_quote(command_template)));
  std::string out;
  out.reserve(command_template.size());
  std::string_view rest = command_template;
  for (;;) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    const std::string_view tail = rest.substr(open + 1);
    const std::size_t close = tail.find('}');
    if (close == std::string_view::npos)
      return std::unexpected(RuntimeError{RuntimeError::UnknownKey{
          std::string(first_chars(tail, kUnclosedKeyChars)), std::string(command_template)}});
    const std::string_view key = tail.substr(0, close);
    const auto value = vars.find(key);
    if (value == vars.end())
      return std::unexpected(
          RuntimeError{RuntimeError::UnknownKey{std::string(key), std::string(command_template)}});
    if (holds_nul(value->second))
      return std::unexpected(nul_in(fmt::format("the value of {{{}}}", key)));
    out += value->second;
    // Goes on behind the hole in the template: for "x{a}y", `out` has "x" and the value, and
    // `rest` is "y". The value is never part of `rest`, so a "{b}" in it stays text.
    rest = tail.substr(close + 1);
  }
}

std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // Tells an empty quoted word from no word at all: `a "" b` gives three words, while a run of
  // blanks adds none.
  bool started = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const char32_t c = platform::text::next_code_point(text, at);
    if (c == U'"') {
      // A quote may open or close inside a word, so `a"b c"d` is the single word `ab cd`.
      quoted = !quoted;
      started = true;
    } else if (!quoted && platform::text::is_unicode_whitespace(c)) {
      if (started) words.push_back(std::move(word));
      // The move leaves the string in an unspecified state, so it is emptied before the next word.
      word.clear();
      started = false;
    } else {
      // The bytes as written, so that an invalid sequence passes unchanged.
      word += text.substr(begin, at - begin);
      started = true;
    }
  }
  // The last word has no white space after it to push it, and a quote left open ends here too.
  if (started) words.push_back(std::move(word));
  return words;
}

RuntimeResult<std::vector<std::string>> expand_argv(std::string_view command_template,
                                                    const TemplateVars& vars) {
  std::vector<std::string> words = split_command(command_template);
  for (std::string& word : words) {
    auto filled = substitute_template(word, vars);
    if (!filled) {
      // substitute_template() saw a single word and named that as the command; the whole template
      // replaces it. A NUL refusal passes unchanged.
      if (auto* unknown = std::get_if<RuntimeError::UnknownKey>(&filled.error().kind))
        unknown->command = std::string(command_template);
      return std::unexpected(std::move(filled.error()));
    }
    // An empty value leaves an empty word in place, so the number of arguments depends on the
    // template alone.
    word = std::move(*filled);
  }
  return words;
}

std::filesystem::path resolve_program(std::string_view program,
                                      const std::filesystem::path& folder) {
  const std::filesystem::path name(program);
  // An absolute `program` replaces `folder` when joined, so it is then checked at its own place.
  const std::filesystem::path joined = folder / name;
  if (is_file(joined)) return joined;
  if (!has_extension(name)) {
    std::filesystem::path with_exe = joined;
    // Appends to the name without a separator: "tool" becomes "tool.exe". The exact name was tried
    // before and wins if both exist.
    with_exe += ".exe";
    if (is_file(with_exe)) return with_exe;
  }
  return name;
}

}  // namespace mox::runtime::runner
