/*
 * Collects an agent's history through the strategy its manifest section names and returns it as
 * trimmed, non-empty lines. The fetcher and the locate-and-normalise paths both end in a bounded
 * command whose result passes through lines_of, while the native path reads the perch's log and
 * splits it directly. Each step returns at its first failure, wrapped as the matching HistoryError
 * kind.
 */
#include "mox/live/history.hpp"

#include "mox/platform/text_file.hpp"
#include "output_text.hpp"

namespace mox::live::history {
using runtime::runner::BoundedOutput;
using runtime::runner::TemplateVars;
namespace {

using runtime::manifest::HistoryStrategy;
namespace runner = runtime::runner;

constexpr std::string_view kHistoryFile = "history.log";

// The returned view points into the section's own string, so it is valid only while that section
// lives.
[[nodiscard]] HistoryResult<std::string_view> needed(const std::optional<std::string>& value,
                                                     std::string_view key) {
  if (!value) return std::unexpected(HistoryError{HistoryError::MissingTemplate{std::string(key)}});
  return std::string_view(*value);
}

// Failure has two layers here: the run itself may have failed, or it may have finished with a bad
// exit, which check_output turns into an error.
[[nodiscard]] HistoryResult<std::vector<std::string>> lines_of(
    runner::RuntimeResult<BoundedOutput> run) {
  if (!run) return std::unexpected(HistoryError{HistoryError::Runtime{std::move(run.error())}});
  auto text = check_output(std::move(*run));
  if (!text) return std::unexpected(std::move(text.error()));
  return split_lines(*text);
}

[[nodiscard]] HistoryResult<std::vector<std::string>> fetched(
    const runtime::manifest::History& section, const TemplateVars& vars,
    std::chrono::nanoseconds limit) {
  auto fetcher = needed(section.fetcher, "fetcher");
  if (!fetcher) return std::unexpected(std::move(fetcher.error()));
  // The fetcher gets no input; what it needs must come from its filled template.
  return lines_of(runner::run_template_bounded(*fetcher, vars, limit, std::nullopt));
}

[[nodiscard]] HistoryResult<std::vector<std::string>> located_and_normalised(
    const runtime::manifest::History& section, const TemplateVars& vars,
    std::chrono::nanoseconds limit) {
  auto locate = needed(section.locate_template, "locate_template");
  if (!locate) return std::unexpected(std::move(locate.error()));
  // Both keys are checked before the file is read, so an incomplete section fails without any file
  // access.
  auto normalize = needed(section.normalize_command, "normalize_command");
  if (!normalize) return std::unexpected(std::move(normalize.error()));
  // The whole filled template is the path; it is not split into words.
  auto path = runner::substitute_template(*locate, vars);
  if (!path) return std::unexpected(HistoryError{HistoryError::Runtime{std::move(path.error())}});
  // As bytes: the normaliser is what reads its encoding.
  auto bytes = platform::text_file::read_bytes(*path, {.max_bytes = kMaxHistoryBytes});
  if (!bytes) return std::unexpected(HistoryError{HistoryError::Io{std::move(bytes.error())}});
  // The file's bytes become the normaliser's input, and the lines come from what it prints.
  return lines_of(runner::run_template_bounded(*normalize, vars, limit, *bytes));
}

[[nodiscard]] HistoryResult<std::vector<std::string>> native(
    const store::Home& home, std::string_view agent, std::optional<std::string_view> parent) {
  auto text = platform::text_file::read(home.perch_dir(agent, parent) / kHistoryFile,
                                        {.max_bytes = kMaxHistoryBytes});
  if (!text) {
    // A perch without a log simply has no history yet, so this is an empty success. Other read
    // failures, such as a log above the size limit, stay errors.
    if (text.error().kind == platform::IoErrorKind::NotFound) return std::vector<std::string>{};
    return std::unexpected(HistoryError{HistoryError::Io{std::move(text.error())}});
  }
  return split_lines(*text);
}

}  // namespace

// Output is taken by value so that a successful run's text can be moved out instead of copied.
HistoryResult<std::string> check_output(BoundedOutput output) {
  if (!output.success())
    return std::unexpected(
        HistoryError{HistoryError::Exited{output.code, output_text::text_of(output.stderr)}});
  return output_text::text_of(std::move(output.stdout));
}

HistoryResult<std::vector<std::string>> capture_history(const runtime::manifest::History& section,
                                                        const TemplateVars& vars,
                                                        const store::Home& home,
                                                        std::string_view agent,
                                                        std::optional<std::string_view> parent,
                                                        std::chrono::nanoseconds limit) {
  switch (section.strategy) {
    case HistoryStrategy::Fetcher:
      return fetched(section, vars, limit);
    case HistoryStrategy::LocateNormalize:
      return located_and_normalised(section, vars, limit);
    case HistoryStrategy::Native:
      // No command runs for this strategy, so the templates, the variables and the limit play no
      // part.
      return native(home, agent, parent);
  }
  // Reached only when the strategy matches none of the cases above; it then counts as an empty
  // history, not an error.
  return std::vector<std::string>{};
}

}  // namespace mox::live::history
