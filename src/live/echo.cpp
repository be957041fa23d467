/*
 * Runs the echo role on the history lines and turns its standard output into the agent's commune
 * note. The steps of echo_commune depend on their order: the role must succeed before the folder
 * is touched, a waiting note is ingested before its place is taken, and the digest is added only
 * once the new note exists. Each failing stage is wrapped in its own EchoError kind, from which
 * the message is later built.
 */
#include "mox/live/echo.hpp"

#include <fmt/format.h>

#include <system_error>

#include "echo_steps.hpp"
#include "ingest_steps.hpp"
#include "mox/live/ingest.hpp"
#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"
#include "mox/store/atomic.hpp"
#include "output_text.hpp"

namespace mox::live::echo {
namespace fs = std::filesystem;
using runtime::runner::SessionRunner;
using runtime::runner::TemplateVars;
namespace {

// The lines "a" and "b" become "a\nb\n"; an empty list gives empty input, and the role is still
// run.
std::string input_of(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& line : lines) {
    input += line;
    input += '\n';
  }
  return input;
}

[[nodiscard]] EchoResult<fs::path> write_note(const store::Home& home, std::string_view agent,
                                              const fs::path& commune_dir, std::string_view body,
                                              const WaitingNote& waiting) {
  std::error_code ec;
  fs::create_directories(commune_dir, ec);
  // A folder that already exists sets no error, so this catches only real failures.
  if (ec)
    return std::unexpected(EchoError{EchoError::Write{platform::IoError::from_errno(ec.value())}});
  const fs::path note = commune_dir / fmt::format("{}{}", agent, ingest::kCommuneEnding);
  // What the agent dropped there is taken in first, or it would be lost
  // under the echo's note.
  auto taken = ingest::ingest_note(home, note, false, agent, waiting.project, waiting.now_ms,
                                   waiting.window_ms);
  // Stopping here keeps a note that could not be ingested from being overwritten below.
  if (!taken) return std::unexpected(EchoError{EchoError::Write{std::move(taken.error())}});
  if (auto written = store::atomic::write_atomic(note, body); !written)
    return std::unexpected(EchoError{EchoError::Write{std::move(written.error())}});
  return note;
}

std::string text_of(const EchoError::Spawn& e) {
  return "echo-commune spawn failed: " + e.error.to_string();
}
std::string text_of(const EchoError::Exited& e) {
  return fmt::format("echo-commune exited {}: {}", platform::debug_exit_code(e.code),
                     platform::text::trim(e.stderr_text));
}
std::string text_of(const EchoError::Write& e) {
  return "writing the commune drop-file failed: " + e.error.to_string();
}

}  // namespace

std::string EchoError::to_string() const {
  // The visit needs a text_of overload for each alternative of Kind, so adding an alternative
  // without one does not compile.
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

EchoResult<Echoed> echo_commune(const SessionRunner& runner, const store::Home& home,
                                std::string_view agent, const TemplateVars& vars,
                                const std::vector<std::string>& lines, const fs::path& commune_dir,
                                std::chrono::nanoseconds limit, const WaitingNote& waiting) {
  const std::string input = input_of(lines);
  auto run = runner.run_bounded(kEchoRole, vars, limit, input);
  if (!run) return std::unexpected(EchoError{EchoError::Spawn{std::move(run.error())}});
  // A role that ran but ended badly still arrives as a value, so its exit needs this second check.
  if (!run->success())
    return std::unexpected(
        EchoError{EchoError::Exited{run->code, output_text::text_of(run->stderr)}});
  std::string output = output_text::text_of(std::move(run->stdout));

  auto note = write_note(home, agent, commune_dir, commune_body(kEchoLabel, output), waiting);
  if (!note) return std::unexpected(std::move(note.error()));
  // This has to come before the return, which moves the output away.
  echo_mirror(home, agent, kMirrorKind, output);
  return Echoed{std::move(*note), std::move(output)};
}

}  // namespace mox::live::echo
