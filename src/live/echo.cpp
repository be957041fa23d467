#include "mox/live/echo.hpp"

#include <fmt/format.h>

#include <system_error>

#include "mox/live/ingest.hpp"
#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"
#include "mox/store/atomic.hpp"
#include "output_text.hpp"

namespace mox::live::echo {
namespace fs = std::filesystem;
using runtime::runner::RuntimeError;
using runtime::runner::SessionRunner;
using runtime::runner::TemplateVars;
namespace {

std::string input_of(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& line : lines) {
    input += line;
    input += '\n';
  }
  return input;
}

EchoResult<fs::path> write_note(const store::Home& home, std::string_view agent,
                                const fs::path& commune_dir, std::string_view body,
                                const WaitingNote& waiting) {
  std::error_code ec;
  fs::create_directories(commune_dir, ec);
  if (ec) return std::unexpected(EchoError::write(platform::IoError::from_errno(ec.value())));
  const fs::path note = commune_dir / fmt::format("{}{}", agent, ingest::kCommuneEnding);
  // What the agent dropped there is taken in first, or it would be lost
  // under the echo's note.
  auto taken = ingest::ingest_note(home, note, false, agent, waiting.project, waiting.now_ms,
                                   waiting.window_ms);
  if (!taken) return std::unexpected(EchoError::write(std::move(taken.error())));
  if (auto written = store::atomic::write_atomic(note, body); !written)
    return std::unexpected(EchoError::write(std::move(written.error())));
  return note;
}

}  // namespace

EchoError EchoError::spawn(RuntimeError error) {
  EchoError e;
  e.kind = EchoErrorKind::Spawn;
  e.runtime = std::move(error);
  return e;
}

EchoError EchoError::exited(std::optional<std::int32_t> code, std::string stderr_text) {
  EchoError e;
  e.kind = EchoErrorKind::Exited;
  e.code = code;
  e.stderr_text = std::move(stderr_text);
  return e;
}

EchoError EchoError::write(platform::IoError error) {
  EchoError e;
  e.kind = EchoErrorKind::Write;
  e.io = std::move(error);
  return e;
}

std::string EchoError::to_string() const {
  switch (kind) {
    case EchoErrorKind::Spawn:
      return "echo-commune spawn failed: " + runtime.to_string();
    case EchoErrorKind::Exited:
      return fmt::format("echo-commune exited {}: {}", platform::debug_exit_code(code),
                         platform::text::trim(stderr_text));
    case EchoErrorKind::Write:
      return "writing the commune drop-file failed: " + io.to_string();
  }
  return {};
}

EchoResult<Echoed> echo_commune(const SessionRunner& runner, const store::Home& home,
                                std::string_view agent, const TemplateVars& vars,
                                const std::vector<std::string>& lines, const fs::path& commune_dir,
                                std::chrono::nanoseconds limit, const WaitingNote& waiting) {
  const std::string input = input_of(lines);
  auto run = runner.run_bounded(kEchoRole, vars, limit, input);
  if (!run) return std::unexpected(EchoError::spawn(std::move(run.error())));
  if (!run->success())
    return std::unexpected(EchoError::exited(run->code, output_text::text_of(run->stderr)));
  std::string output = output_text::text_of(std::move(run->stdout));

  auto note = write_note(home, agent, commune_dir, commune_body(kEchoLabel, output), waiting);
  if (!note) return std::unexpected(std::move(note.error()));
  echo_mirror(home, agent, kMirrorKind, output);
  return Echoed{std::move(*note), std::move(output)};
}

}  // namespace mox::live::echo
