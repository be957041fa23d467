/*
 * Ties one agent's name, manifest, drop folders and home store together and hands each request on
 * to the live, store or resting functions. A pulse settles the rest state first, then ingests the
 * drop folders, then runs the echo if it was asked for; the echo gathers the history before its
 * own role runs. The project name and the folders are fixed when the host is created, while the
 * rest state is read from the perch record on each pulse. Store, ingestion and echo errors come
 * back as text, except where a stamp or status is only advisory.
 */
#include "mox/host/live_host.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "live_host_parts.hpp"
#include "mox/live/echo.hpp"
#include "mox/live/history.hpp"
#include "mox/store/info.hpp"
#include "mox/store/project.hpp"
#include "notif.hpp"
#include "rest_steps.hpp"

namespace mox::host::lifecycle {

namespace fs = std::filesystem;
using live::psyche::PsycheHandle;
using runtime::runner::TemplateVars;

namespace {

// The history and the echo are bounded here, not by the config.
constexpr auto kHistoryLimit = std::chrono::seconds(30);
constexpr auto kEchoLimit = std::chrono::seconds(30);

// The parent of the commune folder ("/a" for "/a/b/" too), else the current
// folder, else ".".
fs::path project_folder(const std::optional<fs::path>& commune_dir) {
  if (commune_dir) {
    fs::path dir = *commune_dir;
    // "/a/b/" ends in an empty file name, and its parent would be "/a/b", the commune folder
    // itself. Dropping the separator first makes the next step give "/a".
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    // A bare "b" has no parent and "/" has nothing below the root, so both fall through to the
    // current folder; "/a" gives "/".
    if (dir.has_relative_path() && dir.has_parent_path()) return dir.parent_path();
  }
  std::error_code error;
  // With an error_code this call reports a current folder that cannot be read instead of throwing,
  // which leaves room for the "." fallback.
  fs::path current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

std::optional<fs::path> folder_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// The path's parts, without the empty ones a trailing or doubled separator
// leaves and without "." past the first.
std::vector<fs::path> components(const fs::path& path) {
  // Works on the text alone: ".." stays a part and links are not followed. "/a//b/./c/" gives "/",
  // "a", "b", "c". A leading "." is kept, so "." does not come out as an empty list.
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

// FailureReports is only declared in the public header; creating it needs the full type, which
// notif.hpp brings in here.
LiveHost::LiveHost(runtime::runner::AdapterRuntime runtime, std::string name, std::string project,
                   runtime::manifest::Manifest manifest, std::optional<fs::path> commune_dir,
                   std::optional<fs::path> signoff_dir, LifecycleConfig config, store::Home home)
    : runtime_(std::move(runtime)),
      name_(std::move(name)),
      project_(std::move(project)),
      manifest_(std::move(manifest)),
      commune_dir_(std::move(commune_dir)),
      signoff_dir_(std::move(signoff_dir)),
      config_(std::move(config)),
      home_(std::move(home)),
      failure_reports_(std::make_shared<notif::FailureReports>()) {}

std::optional<LiveHost> LiveHost::create(const runtime::manifest::Manifest& manifest,
                                         std::string_view name, LifecycleConfig config,
                                         store::Home home) {
  return with_adapter_dir(manifest, name, std::move(config), std::move(home), std::nullopt);
}

std::optional<LiveHost> LiveHost::with_adapter_dir(const runtime::manifest::Manifest& manifest,
                                                   std::string_view name, LifecycleConfig config,
                                                   store::Home home,
                                                   std::optional<fs::path> adapter_dir) {
  if (!manifest.session.psyche_init) return std::nullopt;
  auto commune_dir = folder_of(manifest.session.commune_dir);
  // Worked out once, so a later change of the current folder does not move the agent to another
  // project. It has to come before the return below, which moves the commune folder away.
  std::string project = store::project::project_name(project_folder(commune_dir));
  auto runtime = adapter_dir
                     ? runtime::runner::AdapterRuntime::with_adapter_dir(manifest, *adapter_dir)
                     : runtime::runner::AdapterRuntime(manifest);
  return LiveHost(std::move(runtime), std::string(name), std::move(project), manifest,
                  std::move(commune_dir), folder_of(manifest.session.signoff_dir),
                  std::move(config), std::move(home));
}

std::expected<PsycheHandle, std::string> LiveHost::spawn_psyche(
    std::optional<std::string_view> session_id, std::optional<std::string_view> event) const {
  auto handle = live::psyche::psyche_init(runtime_, home_, name_, template_vars(session_id), event,
                                          epoch_stamp());
  if (!handle) return std::unexpected(handle.error().to_string());
  // The perch to mark is known only from the handle, so the mark can only follow the start. When
  // it fails the handle is dropped and the caller gets just the text.
  if (auto marked = store::info::set_status(handle->perch, "online"); !marked)
    return std::unexpected(fmt::format("mark psyche online: {}", marked.error().to_string()));
  return std::move(*handle);
}

std::expected<PulseReport, std::string> LiveHost::pulse_tick(
    std::optional<std::string_view> session_id) const {
  // One reading serves the tick and every folder, so all notes of a pulse are judged against the
  // same moment. The echo takes its own, later one.
  const std::uint64_t now = now_ms();

  const auto rest = resting::read_rest_info(self_perch());
  // A perch that yields no rest information is treated as active. A suspended agent matches
  // neither branch: it is not stamped or ticked, but its drop folders are still ingested below.
  if (!rest || rest->state == resting::RestState::Active) {
    touch_last_active();
  } else if (rest->state == resting::RestState::Dormant) {
    // A failed tick must not stop the ingestion; the next pulse tries again.
    (void)apply_rest_event(session_id, resting::RestEvent::Tick, now);
  }

  PulseReport report;
  for (const fs::path& dir : drop_dirs()) {
    auto taken =
        live::ingest::ingest_dir(home_, dir, name_, project_, now, config_.precedence_window_ms);
    // The first folder that fails ends the pulse: later folders and the echo request wait for
    // another pulse, and notes already taken from an earlier folder are not reported.
    if (!taken) return std::unexpected(taken.error().to_string());
    for (auto& note : *taken) report.ingested.push_back(std::move(note));
  }

  if (live::ingest::take_more_done(home_, name_)) {
    if (auto echoed = echo_commune(session_id); !echoed) return std::unexpected(echoed.error());
    report.echoed = true;
  }
  return report;
}

std::vector<fs::path> LiveHost::drop_dirs() const {
  std::vector<fs::path> dirs;
  // The commune folder comes first, so its notes lead the report. If the two settings are "/a/b"
  // and "/a/b/", only the first is kept; otherwise each pulse would go through the same folder
  // twice.
  for (const auto& dir : {commune_dir_, signoff_dir_}) {
    if (!dir) continue;
    bool listed = false;
    for (const fs::path& seen : dirs) listed = listed || same_folder(seen, *dir);
    if (!listed) dirs.push_back(*dir);
  }
  return dirs;
}

std::vector<std::string> LiveHost::capture_history(
    std::optional<std::string_view> session_id) const {
  if (!manifest_.history) return {};
  auto lines = live::history::capture_history(*manifest_.history, template_vars(session_id), home_,
                                              name_, std::nullopt, kHistoryLimit);
  // A failed capture looks the same as an empty history, so the echo still runs, just without
  // those lines.
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

std::expected<void, std::string> LiveHost::echo_commune(
    std::optional<std::string_view> session_id) const {
  if (!commune_dir_) return {};
  const auto lines = capture_history(session_id);
  // The clock is read after the history was captured, so the time spent there, bounded at 30
  // seconds, does not make the stamp stale. History and echo run one after the other, so their
  // limits add up for the caller.
  const live::echo::WaitingNote waiting{
      .project = project_, .now_ms = now_ms(), .window_ms = config_.precedence_window_ms};
  auto echoed = live::echo::echo_commune(runtime_, home_, name_, template_vars(session_id), lines,
                                         *commune_dir_, kEchoLimit, waiting);
  if (!echoed) return std::unexpected(echoed.error().to_string());
  return {};
}

void LiveHost::touch_last_active() const {
  // The stamp is advisory; the next pulse that finds the agent active writes it again.
  (void)store::info::set_last_active(self_perch(), now_ms());
}

TemplateVars LiveHost::template_vars(std::optional<std::string_view> session_id) const {
  TemplateVars vars{{"id", name_}};
  // Without a session the key is absent rather than set to an empty text.
  if (session_id) vars.emplace("session_id", std::string(*session_id));
  return vars;
}

std::expected<std::optional<resting::RestTransition>, std::string> LiveHost::apply_rest_event(
    std::optional<std::string_view> session_id, resting::RestEvent event,
    std::uint64_t now_ms) const {
  // The parameter now_ms hides the clock function of the same name here, so the event is judged at
  // the caller's time; for a tick that is the pulse's own reading.
  return resting::apply_rest_event(*this, session_id, event, now_ms, config_.auto_suspend_after_ms);
}

void LiveHost::on_wake() const { resting::on_wake(home_, name_, *failure_reports_); }

std::expected<resting::SignoffOutcome, std::string> LiveHost::signoff(
    std::optional<std::string_view> session_id) const {
  return resting::signoff(*this, session_id, std::chrono::nanoseconds::zero());
}

void mark_offline(const fs::path& perch) {
  // The owner calls this last, on its way out, with nothing left to do about a failure.
  (void)store::info::set_status(perch, "offline");
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time far in the future, so a clock set
  // before the epoch reads as 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string epoch_stamp() { return fmt::format("epoch-ms:{}", now_ms()); }

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

}  // namespace mox::host::lifecycle
