/*
 * Plays one agent's hosting through in a single process: a broker on a detached thread holds a
 * child, a brain client types to it, and a LiveHost takes in notes dropped in a folder. The brain
 * is then replaced ten times from its last handoff snapshot, while the session, the child and the
 * note loop have to carry on. Sign-off, the offline mark and the killing of the child close the
 * run. Failed checks travel as exceptions, which failure_of turns into text inside the scenario's
 * thread, and run_test hands that text to the test framework.
 */
#include "scenario/scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "mox/host/live_host.hpp"
#include "mox/platform/env.hpp"
#include "mox/store/home.hpp"
#include "mox/store/info.hpp"
#include "mox/store/perch.hpp"
#include "scenario/check.hpp"
#include "scenario/fixtures.hpp"
#include "scenario/temp_folder.hpp"

namespace mox::scenario {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgent = "umbra";
constexpr std::string_view kSessionId = "sid-1";
// Far above the largest process id Linux gives out, 4194304, so no running process can have it.
constexpr std::uint32_t kDeadPid = 2000000000;
constexpr std::uint64_t kClockStart = 1000000;
constexpr int kRestarts = 10;
// 200 looks with 10 ms between them give the broker about 2 seconds to drop the session.
constexpr int kReapLooks = 200;
constexpr auto kReapPause = std::chrono::milliseconds(10);

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The tail after the number keeps one marker from being found inside another: MARKER_1_DONE does
// not occur in MARKER_10_DONE, though MARKER_1 would.
std::string marker(int i) { return fmt::format("MARKER_{}_DONE", i); }

host::lifecycle::LifecycleConfig live_settings() {
  host::lifecycle::LifecycleConfig config;
  config.duration_1 = std::chrono::milliseconds(15);
  config.duration_2 = std::chrono::milliseconds(10);
  return config;
}

store::info::InfoJson psyche_info(const fs::path& perch) {
  auto record = store::info::read_info(perch);
  if (!record) fail("psyche info");
  return std::move(*record);
}

// One pulse that must take exactly the one note just dropped.
void pulse_ingests_one(const host::lifecycle::LiveHost& host, std::string_view what,
                       std::string_view check_text) {
  const auto report = expect(host.pulse_tick(kSessionId), what);
  check_eq(report.ingested.size(), 1u, check_text);
}

bool session_reaped(const broker::Broker& broker) {
  for (int look = 0; look < kReapLooks; ++look) {
    if (broker.session_count() == 0) return true;
    std::this_thread::sleep_for(kReapPause);
  }
  return false;
}

// Runs the body and gives its failure as text, or nullopt when it got through. Used as the
// outermost call of the scenario's thread, it keeps these exceptions from leaving the thread
// function, which would end the process through std::terminate.
template <class Body>
std::optional<std::string> failure_of(Body body) {
  try {
    body();
    return std::nullopt;
  } catch (const CheckFailure& failure) {
    return failure.message;
  } catch (const std::exception& error) {
    return fmt::format("unexpected exception: {}", error.what());
  }
}

}  // namespace

void daemon_hosts_lifecycle_and_survives_brain_restart() {
  // Reads the environment, so MOX_HOME has to be set by now; run_test does that before it starts
  // this thread.
  const store::Home home = store::Home::from_env();
  auto drops = expect(TempFolder::create("mox-e2e-drops"), "drops dir");
  const auto manifest = manifest_fixture(drops.path());
  const fs::path note = drops.path() / fmt::format("{}-commune.md", kAgent);

  const auto host = host::lifecycle::LiveHost::create(manifest, kAgent, live_settings(), home);
  if (!host) fail("live host");

  // The broker binds this name and the brains connect to it, so it is made once and kept for the
  // whole run.
  const std::string pipe = pipe_name("broker");
  auto broker =
      expect(broker::Broker::bind(
                 {.pipe = pipe, .home = home, .journal_path = broker::effects_log_path(home)}),
             "bind broker");
  // The thread gets a copy, and the scenario keeps its own to ask for session counts and pids; the
  // later checks rely on both seeing the same sessions. Detached, since the serving does not end
  // before the process and a join would hang.
  std::thread(serve_thread, broker).detach();

  // Held optional so that each brain is dropped, closing its connection,
  // before its successor connects.
  std::uint64_t clock = kClockStart;
  std::optional<brain::BrainClient> brain = connect_cold(pipe, clock);
  const std::uint64_t session = expect(brain->spawn(echo_spawn_request()), "spawn echo child");
  // Kept to compare after each restart: the same pid shows that the child was not quietly spawned
  // anew.
  const auto child_pid = broker.session_pid(session);
  check_eq(brain->generation(), 0u, "cold start is generation 0");

  std::vector<std::uint8_t> collector;
  // The carriage return acts as the Enter key, so the child gets a finished line to echo.
  expect(brain->inject("HELLO_DAEMON\r"), "inject");
  expect(brain->wait_for_output(bytes_of("HELLO_DAEMON"), collector), "marker round-trips");

  const auto psyche = expect(host->spawn_psyche(kSessionId, "pulse"), "spawn psyche");
  // A record with no status compares as an empty text and fails the check, instead of reading an
  // empty optional.
  check_eq(psyche_info(psyche.perch).status.value_or(""), "online",
           "the daemon marked the hosted Psyche online");

  // An online status decides, whatever process the record names.
  auto record = psyche_info(psyche.perch);
  record.pid = store::info::PidValue{kDeadPid};
  expect(store::info::write_info(psyche.perch, record), "write psyche info");
  check(store::perch::is_alive(psyche.perch),
        "a dead summarizer pid must NOT flip a daemon-hosted perch offline");

  expect(write_text(note, "first brief"), "write drop note");
  pulse_ingests_one(*host, "pulse tick", "the commune drop was ingested by the loop");
  check(!fs::exists(note), "drop consumed");

  // The marker is typed, the snapshot taken and the brain dropped without this brain waiting for
  // the echo. The next brain must therefore get that output through its handoff, which is what the
  // loop waits for.
  expect(brain->inject(marker(1) + "\r"), "inject first marker");
  auto snapshot = brain->handoff_snapshot();
  brain.reset();

  // In round 1 the clock is 1000001, the new brain waits for MARKER_1_DONE and then types
  // MARKER_2_DONE for its successor. Round 10 waits for MARKER_10_DONE at clock 1000010.
  for (int i = 1; i <= kRestarts; ++i) {
    ++clock;
    brain.emplace(connect_after_handoff(pipe, snapshot, clock));
    check_eq(brain->gen_start(), clock, "gen_start must be now()");
    // The snapshot still holds the predecessor's start, and the clock has moved on by one, so
    // equal values would mean that the old start was reused.
    check(brain->gen_start() != snapshot.gen_start, "gen_start not carried forward");
    check_eq(brain->generation(), snapshot.generation + 1, "generation increments");
    check_eq(broker.session_count(), 1u, "exactly one session across restarts");
    check(broker.session_pid(session) == child_pid, "child pid stable across restart");
    wait_for_marker(*brain, marker(i), collector);
    expect(write_text(note, fmt::format("brief {}", i)), "write drop note");
    pulse_ingests_one(*host, "pulse tick across restart",
                      "lifecycle keeps ingesting across the brain restart");
    // The last round types nothing, since no later round would wait for it.
    if (i < kRestarts) expect(brain->inject(marker(i + 1) + "\r"), "inject next marker");
    // Taken after the typing and before the drop: the snapshot has to come from a brain that still
    // exists, and the next round measures its generation against this one.
    snapshot = brain->handoff_snapshot();
    brain.reset();
  }

  const fs::path ready = home.ready_path(kAgent);
  expect(write_text(ready, ""), "write ready marker");
  const auto signed_off = expect(host->signoff(kSessionId), "graceful signoff");
  check(signed_off.echo_ran, "echo-before-signoff (3.3) must have run");
  check(signed_off.torn_down, "graceful signoff tears the Self down");
  // The pulses have taken in the notes dropped before, so a file at this path now was written
  // during the sign-off.
  check(fs::exists(note), "the echo wrote a final-delta commune before teardown");
  check(!fs::exists(ready), "teardown removed the Self's ready marker");

  host::lifecycle::mark_offline(psyche.perch);
  check(!store::perch::is_alive(psyche.perch), "mark_offline flips the perch offline");

  ++clock;
  // The last brain of the loop is gone, so one more takes over from its snapshot, just to kill the
  // child.
  brain.emplace(connect_after_handoff(pipe, snapshot, clock));
  expect(brain->kill(), "kill child");
  brain.reset();
  if (!session_reaped(broker)) fail("child exit must reap the session from the broker table");
}

void run_test() {
  const auto failure = failure_of([] {
    // The home and the folder of pipes are made and named on this thread,
    // before the scenario's threads start, since the environment is not safe
    // to change under them. The pipes go with their folder, so a run leaves
    // the user's folder of pipes as it found it.
    auto home_folder = expect(TempFolder::create("mox-e2e-home"), "tempdir");
    platform::env::set("MOX_HOME", home_folder.path().string());
    auto runtime_folder = expect(TempFolder::create("mox-e2e-pipes"), "tempdir");
    platform::env::set("XDG_RUNTIME_DIR", runtime_folder.path().string());
    std::optional<std::string> scenario_failure;
    // Joined at once, so the two folders outlive the scenario's thread and its failure text can be
    // read here without a lock.
    std::thread([&] {
      scenario_failure = failure_of(daemon_hosts_lifecycle_and_survives_brain_restart);
    }).join();
    // Thrown again on this thread, so both folders are removed on the way out before the outer
    // failure_of catches it.
    if (scenario_failure) fail(*scenario_failure);
  });
  if (failure) FAIL() << *failure;
}

}  // namespace mox::scenario
