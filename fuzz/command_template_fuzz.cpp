// The manifests' command templates: filled with values that are their own
// holes, a template comes back unchanged (so values are never scanned again),
// a template holding a NUL byte is refused as such, and any other refusal names
// a key without a value (or the start of a hole never closed) and the whole
// template; the words of a command, each written back
// in quotes, split into the same words, and filling the words of a template
// gives the words of its filling. The first byte picks the reader.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mox/runtime/command_template.hpp"

namespace {

using namespace mox;
namespace runner = runtime::runner;

const runner::TemplateVars& own_holes() {
  static const runner::TemplateVars vars{
      {"", "{}"}, {"a", "{a}"}, {"home", "{home}"}, {"{", "{{}"}, {"x y", "{x y}"}};
  return vars;
}

void fill(std::string_view command_template) {
  const auto& vars = own_holes();
  const auto filled = runner::substitute_template(command_template, vars);
  const bool holds_nul = command_template.find('\0') != std::string_view::npos;
  if (holds_nul) {
    fuzz::check(!filled && std::holds_alternative<runner::RuntimeError::Spawn>(filled.error().kind),
                "a NUL byte is refused");
  } else if (filled) {
    fuzz::check(*filled == command_template, "holes filled with themselves give the template");
  } else {
    const auto* unknown = std::get_if<runner::RuntimeError::UnknownKey>(&filled.error().kind);
    fuzz::check(unknown != nullptr, "only keys fail");
    const auto last_open = command_template.rfind('{');
    const auto last_close = command_template.rfind('}');
    const bool unclosed = last_open != std::string_view::npos &&
                          (last_close == std::string_view::npos || last_close < last_open);
    fuzz::check(unclosed || !vars.contains(unknown->key),
                "the key named has no value, or a hole is never closed");
    fuzz::check(unknown->command == command_template, "the whole template is named");
  }
  const auto argv = runner::expand_argv(command_template, vars);
  if (argv) {
    fuzz::check(*argv == runner::split_command(command_template),
                "the words filled with themselves are the words");
  } else if (std::holds_alternative<runner::RuntimeError::Spawn>(argv.error().kind)) {
    fuzz::check(holds_nul, "only a NUL byte is refused so");
  } else {
    const auto* unknown = std::get_if<runner::RuntimeError::UnknownKey>(&argv.error().kind);
    fuzz::check(unknown && unknown->command == command_template, "the whole template is named");
  }
}

void split(std::string_view command) {
  const auto words = runner::split_command(command);
  std::string quoted;
  for (const auto& word : words) {
    fuzz::check(word.find('"') == std::string::npos, "quotes are dropped");
    quoted += " \"" + word + "\"";
  }
  fuzz::check(runner::split_command(quoted) == words, "the words in quotes split the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    fill(text);
  else
    split(text);
  return 0;
}
