/*
 * Turns a command template into a program run under a time limit. run_template_bounded() goes
 * through run_template_bounded_in(), which expands the template, picks the program and hands the
 * finished command to run_command_bounded(). That one sorts the outcome into captured output or a
 * RuntimeError. An error in the template returns before anything is started.
 */
#include "mox/runtime/bounded_run.hpp"

#include <fmt/format.h>

#include "bounded_command.hpp"
#include "mox/platform/env.hpp"

namespace mox::runtime::runner {

RuntimeResult<BoundedOutput> run_command_bounded(platform::process::Command command,
                                                 std::optional<std::string_view> stdin_text,
                                                 std::chrono::nanoseconds limit,
                                                 std::string command_text) {
  auto captured = platform::process::run_bounded(std::move(command), stdin_text, limit);
  // The result has two layers: an error outside means that the run itself failed, an empty value
  // inside that the limit passed.
  if (!captured)
    return std::unexpected(RuntimeError{RuntimeError::Spawn{std::move(captured.error())}});
  if (!*captured)
    return std::unexpected(RuntimeError{RuntimeError::Timeout{std::move(command_text), limit}});
  return BoundedOutput{std::move((*captured)->out), std::move((*captured)->err),
                       (*captured)->status.code};
}

RuntimeResult<BoundedOutput> run_template_bounded(std::string_view command_template,
                                                  const TemplateVars& vars,
                                                  std::chrono::nanoseconds limit,
                                                  std::optional<std::string_view> stdin_text) {
  return run_template_bounded_in(command_template, vars, limit, stdin_text, std::nullopt);
}

RuntimeResult<BoundedOutput> run_template_bounded_in(
    std::string_view command_template, const TemplateVars& vars, std::chrono::nanoseconds limit,
    std::optional<std::string_view> stdin_text,
    const std::optional<std::filesystem::path>& folder) {
  auto words = expand_argv(command_template, vars);
  if (!words) return std::unexpected(std::move(words.error()));
  // A blank template expands to no words, and front() and begin() + 1 below need at least one.
  if (words->empty()) return std::unexpected(RuntimeError{RuntimeError::EmptyCommand{}});
  // This text serves the time-out message. Words are joined without quotes, so one holding a blank
  // looks like two there.
  std::string command_text = fmt::format("{}", fmt::join(*words, " "));

  platform::process::Command command;
  // Without a folder the first word goes on as it was expanded.
  command.program = folder ? resolve_program(words->front(), *folder).string() : words->front();
  command.args.assign(words->begin() + 1, words->end());
  command.env = platform::env::snapshot();
  return run_command_bounded(std::move(command), stdin_text, limit, std::move(command_text));
}

}  // namespace mox::runtime::runner
