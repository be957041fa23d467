#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mox/runtime/runtime_error.hpp"

// Command templates: text with holes "{key}" filled from a map, split into
// words the way the manifests' commands are written.
namespace mox::runtime::runner {

// Keys compare exactly, byte for byte.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// Fills every hole of `command_template`. There are no escapes: "{{a}" is the
// key "{a", a "}" outside a hole is text, and values are not scanned again. A
// missing key, or a "{" never closed (the key then is the first 16 characters
// after it), is UnknownKey naming the whole template. A NUL byte in the
// template or in a value filled in is refused as Spawn (invalid input: "a NUL
// byte in the value of {key}", or in the template, quoted), as no program could
// be given such a word whole.
[[nodiscard]] RuntimeResult<std::string> substitute_template(std::string_view command_template,
                                                             const TemplateVars& vars);

// Words separated by Unicode white space; double quotes group and are dropped
// ("" is an empty word, a quote never closed runs to the end), and the
// backslash is an ordinary character.
std::vector<std::string> split_command(std::string_view text);

// Splits first, then fills each word on its own, so a value stays one word
// whatever it holds. An UnknownKey names the whole template; a NUL byte is
// refused as above, naming the key or the word.
[[nodiscard]] RuntimeResult<std::vector<std::string>> expand_argv(std::string_view command_template,
                                                                  const TemplateVars& vars);

// The program as found in `folder`: the file itself, or, for a name without an
// extension, the file with ".exe" added; otherwise the name unchanged, for the
// search at start. Only regular files count.
std::filesystem::path resolve_program(std::string_view program,
                                      const std::filesystem::path& folder);

}  // namespace mox::runtime::runner
