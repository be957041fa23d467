/*
 * Applies rest events and signoffs to a host on a test home and checks what they leave behind: the
 * info.json record, signal files, the echo's note, notification rows and shell status. Most tests
 * write a record, apply an event through apply_rest_event and read the files back. A result has
 * two layers: the outer one tells of failure, the inner one is empty when the event moved nothing.
 * Hosts made with "false" have an echo that fails, which shows what still happens after that. The
 * signoff tests do the same for the ready marker, and the last one runs run_signoff with callbacks
 * of its own.
 */
#include "mox/host/resting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "host_test_support.hpp"
#include "live_host_parts.hpp"
#include "mox/store/db.hpp"
#include "mox/store/notifications.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/store/subnet.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"
#include "rest_steps.hpp"

namespace mox::host::resting {
namespace {

namespace fs = std::filesystem;
using lifecycle::LifecycleConfig;
using lifecycle::now_ms;
using test_support::read_file;
using test_support::write_file;

// Adds a dormant record with chosen times to the host fixture, and ways to see the side effects of
// a transition from outside: the advertise signal, the notification row and the output of the
// shell cascade.
class RestingTest : public test_support::HostTest {
 protected:
  void write_dormant(std::optional<std::uint64_t> since, std::optional<std::uint64_t> threshold) {
    write_self([&](store::info::InfoJson& r) {
      r.rest_state = "dormant";
      r.dormant_since_ms = since;
      r.auto_suspend_after_ms = threshold;
    });
  }
  bool advertised() const { return fs::exists(signal("advertise-now")); }
  // The notification "n-1", pending in the subnet "home" that the node is a
  // member of; the store's table is made first.
  void add_pending_notification() const {
    store::subnet::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home", store::subnet::Seed{}, 1));
    ASSERT_TRUE(subnets.save(home()));
    ASSERT_TRUE(store::notifications::NotifStore::open(home()));
    auto writer = store::db::open_file(home().notifications_db_path());
    ASSERT_TRUE(writer);
    // The row starts unseen, with an empty list in seen and 0 in last_surfaced_ms. The tests tell
    // a surfaced notification from a pending one by these two columns.
    ASSERT_TRUE(writer->execute(
        "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
        "last_surfaced_ms) VALUES ('n-1', 'home', 'ping', 'sender', 'hello', 1, 0, '[]', 0)",
        {}));
  }

  // Listing the registered adapters is the shell cascade's first step, and
  // an adapter whose manifest does not load says so on stderr when listed:
  // what `apply` printed tells whether the cascade ran.
  template <class Apply>
  bool cascade_ran(Apply apply) const {
    write_file(home().adapters_dir() / "bad" / "record.toml",
               "name = \"bad\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/unused\"\n"
               "registered_at_ms = 1\nactive = true\n");
    // The table header lacks its closing bracket, so the manifest does not parse and listing the
    // adapter prints the skip message.
    write_file(home().adapters_dir() / "bad" / "manifest.toml", "[adapter\n");
    ::testing::internal::CaptureStderr();
    // gtest allows one stderr capture at a time, so what is passed in must not start its own. A
    // failed transition does not matter here: the answer depends on the printed text alone.
    apply();
    return ::testing::internal::GetCapturedStderr().find("ADAPTER_SKIP:bad") != std::string::npos;
  }
};

TEST_F(RestingTest, ATickSuspendsADormantSelfOnceItsThresholdHasPassed) {
  const auto live = host();
  write_dormant(1000, 500);
  // At 1499 only 499 ms have passed since 1000, one short of the recorded 500. The tick succeeds
  // with an empty result, and the record keeps its start so that a later tick can still come due.
  auto early = live.apply_rest_event(std::nullopt, RestEvent::Tick, 1499);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_EQ(read_self().rest_state, "dormant");
  EXPECT_EQ(read_self().dormant_since_ms, 1000u);
  EXPECT_FALSE(advertised());

  auto due = live.apply_rest_event(std::nullopt, RestEvent::Tick, 1500);
  ASSERT_TRUE(due) << due.error();
  // The last field tells whether the transition went through the echo. It is false here because
  // the echo belongs to leaving active, and this self was already dormant.
  EXPECT_EQ(*due, (RestTransition{RestState::Dormant, RestState::Suspended, false}));
  EXPECT_EQ(read_self().rest_state, "suspended");
  EXPECT_EQ(read_self().dormant_since_ms, std::nullopt);
  EXPECT_TRUE(advertised());
}

TEST_F(RestingTest, TheThresholdComesFromTheRecordElseTheConfig) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> config;
    std::optional<std::uint64_t> record;
    std::optional<std::uint64_t> since;
    bool suspends;
  };
  // The tick comes at 1,000,000, so 999,000 ms have passed since a start of 1000. In the third row
  // the config's 1,000,000,000 is not reached, and only the record's 500 can cause the move.
  const Case cases[] = {
      {"a record value of 0 turns it off", 500, 0, 1000, false},
      {"no record value: the config's", 500, std::nullopt, 1000, true},
      {"the record's over the config's", 1'000'000'000, 500, 1000, true},
      {"no dormancy start: never", 500, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    LifecycleConfig config;
    config.auto_suspend_after_ms = c.config;
    const auto live = host("sort", config);
    write_dormant(c.since, c.record);
    auto ticked = live.apply_rest_event(std::nullopt, RestEvent::Tick, 1'000'000);
    ASSERT_TRUE(ticked) << c.what << ": " << ticked.error();
    EXPECT_EQ(ticked->has_value(), c.suspends) << c.what;
  }
}

TEST_F(RestingTest, AnEventThatMovesNothingHasNoSideEffect) {
  struct Case {
    const char* what;
    const char* state;
    RestEvent event;
  };
  const Case cases[] = {
      {"wake on active", "active", RestEvent::Wake},
      {"rest on dormant", "dormant", RestEvent::Rest},
      {"tick on active", "active", RestEvent::Tick},
  };
  for (const auto& c : cases) {
    write_self([&](store::info::InfoJson& r) { r.rest_state = c.state; });
    // Comparing the whole text of the record also catches a change to a field other than
    // rest_state, such as a new dormancy start.
    const auto before = read_file(self() / "info.json");
    auto applied = host().apply_rest_event(std::nullopt, c.event, 1'000'000);
    ASSERT_TRUE(applied) << c.what << ": " << applied.error();
    EXPECT_EQ(*applied, std::nullopt) << c.what;
    EXPECT_EQ(read_file(self() / "info.json"), before) << c.what;
    EXPECT_FALSE(advertised()) << c.what;
    EXPECT_FALSE(fs::exists(signal("sync-pull-now"))) << c.what;
    EXPECT_FALSE(fs::exists(note())) << c.what << ": no echo";
  }
}

TEST_F(RestingTest, AnySelfWithoutARecordIsNotAHostedPerch) {
  // A missing record is an error even for a tick, unlike an event that finds a record and moves
  // nothing.
  for (RestEvent event : {RestEvent::Rest, RestEvent::Wake, RestEvent::Tick}) {
    auto applied = host().apply_rest_event(std::nullopt, event, 1);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "info.json absent or unreadable — not a hosted perch");
  }
  EXPECT_FALSE(advertised());
}

TEST_F(RestingTest, LeavingActiveEchoesFirstThenStoresTheDormancyStart) {
  write_self();
  // Clock readings on both sides bracket the stored start, so the test needs no fixed clock. The 7
  // given as the caller's now would fall far below the lower bound.
  const auto before = now_ms();
  auto rested = host().apply_rest_event("sid-1", RestEvent::Rest, 7);
  const auto after = now_ms();
  ASSERT_TRUE(rested) << rested.error();
  EXPECT_EQ(*rested, (RestTransition{RestState::Active, RestState::Dormant, true}));
  EXPECT_EQ(read_file(note()), "Source: echo-commune\n\n");
  const auto record = read_self();
  EXPECT_EQ(record.rest_state, "dormant");
  ASSERT_TRUE(record.dormant_since_ms);
  // The stored start is the clock read at the transition, not the caller's now.
  EXPECT_GE(*record.dormant_since_ms, before);
  EXPECT_LE(*record.dormant_since_ms, after);
  EXPECT_TRUE(advertised());
  // Going to rest advertises the new state but asks for no sync pull; waking is what touches that
  // signal.
  EXPECT_FALSE(fs::exists(signal("sync-pull-now")));
}

TEST_F(RestingTest, AStateTextInAnotherCaseCountsAsActive) {
  write_self([](store::info::InfoJson& r) { r.rest_state = "Dormant"; });
  // Reading the record gives no rest info for a text that is not an exact state name, while
  // applying an event to the same record takes it as active. Rest therefore moves it to dormant
  // and counts as leaving active, echo flag included.
  EXPECT_FALSE(read_rest_info(self()).has_value());
  auto rested = host().apply_rest_event(std::nullopt, RestEvent::Rest, 1);
  ASSERT_TRUE(rested) << rested.error();
  EXPECT_EQ(*rested, (RestTransition{RestState::Active, RestState::Dormant, true}));
}

TEST_F(RestingTest, LeavingActiveWithoutACommuneFolderStillCountsAsEchoed) {
  const auto live =
      host_of(test_support::manifest_with("[session.psyche_init]\ncommand = 'true'\n"));
  write_self();
  auto suspended = live.apply_rest_event(std::nullopt, RestEvent::Suspend, 1);
  ASSERT_TRUE(suspended) << suspended.error();
  // Active can go straight to suspended without passing through dormant, and the echo flag is set
  // on that path too.
  EXPECT_EQ(*suspended, (RestTransition{RestState::Active, RestState::Suspended, true}));
}

TEST_F(RestingTest, WakingTouchesTheSyncSignalAndDropsTheDormancyStart) {
  for (const char* state : {"dormant", "suspended"}) {
    // Clears what the previous pass left, so that signal files from waking the dormant self cannot
    // satisfy the checks for the suspended one.
    fs::remove_all(home().identity_dir());
    write_self([&](store::info::InfoJson& r) {
      r.rest_state = state;
      r.dormant_since_ms = 1000;
    });
    auto woken = host().apply_rest_event(std::nullopt, RestEvent::Wake, 1);
    ASSERT_TRUE(woken) << state << ": " << woken.error();
    // Dereferencing the parsed state is fine only because both loop values are exact state names;
    // another spelling would give an empty optional.
    EXPECT_EQ(*woken, (RestTransition{*parse_rest_state(state), RestState::Active, false}));
    EXPECT_EQ(read_self().rest_state, "active") << state;
    EXPECT_EQ(read_self().dormant_since_ms, std::nullopt) << state;
    EXPECT_TRUE(fs::exists(signal("sync-pull-now"))) << state;
    EXPECT_TRUE(advertised()) << state;
    EXPECT_FALSE(fs::exists(note())) << state << ": waking runs no echo";
  }
}

TEST_F(RestingTest, WakingSurfacesTheAgentsPendingNotifications) {
  auto notifs = store::notifications::NotifStore::open(home());
  ASSERT_TRUE(notifs);
  add_pending_notification();
  write_file(home().ready_path(kAgent), "");
  write_self([](store::info::InfoJson& r) { r.rest_state = "suspended"; });

  auto woken = host().apply_rest_event(std::nullopt, RestEvent::Wake, 1);
  ASSERT_TRUE(woken) << woken.error();
  auto row = notifs->get("n-1");
  // The outer layer is empty when the read fails and the inner one when there is no such row, so
  // both are checked before the fields are used.
  ASSERT_TRUE(row && *row);
  // Surfacing adds the agent to the set that was inserted empty and replaces the inserted 0 with a
  // time.
  EXPECT_EQ((*row)->seen, (std::set<std::string>{"umbra"}));
  EXPECT_GT((*row)->last_surfaced_ms, 0);
}

// A notification that the agent's spool refuses fails again on every wake;
// the host says so on the first, and keeps it pending.
TEST_F(RestingTest, ANotificationThatFailsToSurfaceIsToldOfOnceAndStaysPending) {
  auto notifs = store::notifications::NotifStore::open(home());
  ASSERT_TRUE(notifs);
  add_pending_notification();
  write_file(home().ready_path(kAgent), "");
  // A folder where the spool's database file belongs makes opening it fail, so the notification
  // can be neither delivered nor spooled.
  fs::create_directories(self() / "spool.db");
  // The same host object serves both wakes. The test thus shows that the failure is told once per
  // host, and says nothing of a second host on the same home.
  const auto live = host();

  ::testing::internal::CaptureStderr();
  for (int wake = 0; wake < 2; ++wake) {
    // The first wake leaves the record active, and a wake on active moves nothing. Without this
    // reset the second pass would not try to surface the notification again.
    write_self([](store::info::InfoJson& r) { r.rest_state = "suspended"; });
    auto woken = live.apply_rest_event(std::nullopt, RestEvent::Wake, 1);
    EXPECT_TRUE(woken) << wake << ": " << woken.error();
  }
  // Comparing the whole captured text shows both that the message came once in two wakes and that
  // nothing else was printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NOTIF_SURFACE_FAIL:n-1:umbra: neither delivered nor spooled: unable to open database "
            "file\n");
  auto row = notifs->get("n-1");
  ASSERT_TRUE(row && *row);
  // A failed attempt must leave both columns as inserted; marking the agent as having seen the
  // notification would end its pending state.
  EXPECT_EQ((*row)->seen, std::set<std::string>{});
  EXPECT_EQ((*row)->last_surfaced_ms, 0);
}

// The state is stored before the echo's failure is reported, so what follows
// a stored state runs too; the caller still hears of the echo.
TEST_F(RestingTest, AFailedEchoStillStoresTheStateAndSignalsIt) {
  write_self();
  // Declared outside the lambda because cascade_ran returns only whether the cascade ran, and the
  // result of the transition is needed afterwards.
  std::expected<std::optional<RestTransition>, std::string> suspended;
  EXPECT_TRUE(cascade_ran(
      [&] { suspended = host("false").apply_rest_event("sid-1", RestEvent::Suspend, 1); }));
  ASSERT_FALSE(suspended);
  // The exit status 1 of `false` appears as Some(1). The words in brackets tell the caller that
  // the move took place, so an error here does not mean that the state is unchanged.
  EXPECT_EQ(suspended.error(),
            "transition echo failed (state persisted): echo-commune exited Some(1): ");
  EXPECT_EQ(read_self().rest_state, "suspended");
  EXPECT_TRUE(advertised());
}

// The shells of an agent that is suspended go offline even when the echo
// before it failed: its shells must not stay online for a suspended agent.
TEST_F(RestingTest, AFailedEchoStillTakesTheShellsOffline) {
  write_self();
  const fs::path adapter = home().adapters_dir() / "relay";
  write_file(adapter / "record.toml",
             "name = \"relay\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/unused\"\n"
             "registered_at_ms = 1\nactive = true\n");
  // Unlike the broken adapter in cascade_ran, this manifest is complete, so the cascade can load
  // it and reach the shell that names "relay".
  write_file(adapter / "manifest.toml",
             "[adapter]\nname = \"relay\"\nkind = \"shell\"\nversion = \"1\"\n"
             "min_mox_core_version = \"1\"\n[shell]\nspawn = \"true\"\ncommand_receipt = "
             "\"relay\"\npersistent = true\n");
  const fs::path shell = store::perch::shell_dir(home().owlery_dir(), kAgent, "s1");
  // The shell starts out online, so the offline status read at the end must come from the
  // transition.
  ASSERT_TRUE(store::shellinfo::write_shell(
      shell, {"Shell", std::string(kAgent), "relay", "online", std::nullopt}));

  const auto suspended = host("false").apply_rest_event("sid-1", RestEvent::Suspend, 1);
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().starts_with("transition echo failed (state persisted): "));
  EXPECT_EQ(store::shellinfo::read_shell(shell)->status, "offline");
}

TEST_F(RestingTest, TheShellCascadeRunsOnlyWhenGoingOfflineOrWaking) {
  struct Case {
    const char* state;
    RestEvent event;
    bool cascades;
  };
  // Moves into suspended and moves back to active run the cascade. Going from active to dormant
  // leaves the shells alone, and rest on suspended moves nothing, so there is nothing to cascade.
  const Case cases[] = {
      {"active", RestEvent::Rest, false},    {"active", RestEvent::Suspend, true},
      {"dormant", RestEvent::Suspend, true}, {"dormant", RestEvent::Wake, true},
      {"suspended", RestEvent::Wake, true},  {"suspended", RestEvent::Rest, false},
  };
  for (const auto& c : cases) {
    write_self([&](store::info::InfoJson& r) { r.rest_state = c.state; });
    std::expected<std::optional<RestTransition>, std::string> applied;
    EXPECT_EQ(cascade_ran([&] { applied = host().apply_rest_event(std::nullopt, c.event, 1); }),
              c.cascades)
        << c.state;
    EXPECT_TRUE(applied) << c.state << ": " << applied.error();
  }
}

TEST_F(RestingTest, TheTransitionAloneLeavesTheSignalsToTheEntryPoint) {
  write_self();
  const auto live = host("false");
  // Calls the layer below apply_rest_event. The 42 passed in is stored as the dormancy start,
  // where apply_rest_event supplies a reading of the clock. A failed echo still leaves the state
  // stored, but no signal is touched at this level.
  auto rested = apply_rest_transition(self(), RestEvent::Rest, 1, std::nullopt, 42, live, "sid-1");
  ASSERT_FALSE(rested);
  EXPECT_TRUE(rested.error().starts_with("transition echo failed (state persisted): "));
  EXPECT_EQ(read_self().rest_state, "dormant");
  EXPECT_EQ(read_self().dormant_since_ms, 42u);
  EXPECT_FALSE(advertised());
}

TEST_F(RestingTest, ASignalFileIsCreatedWithItsFolderAndTruncated) {
  const fs::path file = home().root() / "a" / "b" / "advertise-now";
  ASSERT_TRUE(touch_signal_file(file));
  // Text left in the file must be gone after the next touch, which is what the size of 0 shows.
  write_file(file, "left over");
  ASSERT_TRUE(touch_signal_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  // Here the parent of the wanted file is itself a regular file, so the folder cannot be made and
  // the call reports failure.
  EXPECT_FALSE(touch_signal_file(home().root() / "a" / "b" / "advertise-now" / "x"));
}

// A home the user opened to others does not open what we make in it.
TEST_F(RestingTest, TheSignalsFolderIsOnlyOursInAnOpenHomeUnderACommonUmask) {
  const auto live = host();
  write_self();
  ASSERT_EQ(::chmod(home().root().c_str(), 0755), 0);
  // Under this umask a folder made with the default mode 0777 would end up as 0755. The 0700
  // expected below therefore needs a mode set on purpose.
  const testkit::ScopedUmask umask(022);
  auto rested = live.apply_rest_event(std::nullopt, RestEvent::Rest, 1);
  ASSERT_TRUE(rested) << rested.error();
  EXPECT_TRUE(advertised());
  EXPECT_EQ(testkit::mode_of(home().identity_dir()), 0700u);
  // The home keeps the mode its user gave it; only the folder inside is restricted.
  EXPECT_EQ(testkit::mode_of(home().root()), 0755u);
}

// Signoff has two parts, an echo that needs a session id and a teardown that removes the ready
// marker. The tests vary each part on its own and read the outcome as echo done, then teardown
// done.
class SignoffTest : public test_support::HostTest {
 protected:
  fs::path ready() const { return home().ready_path(kAgent); }
  void make_ready() const { write_file(ready(), ""); }
};

TEST_F(SignoffTest, WithoutASessionNoEchoRunsAndTheMarkerGoes) {
  make_ready();
  auto signed_off = host().signoff(std::nullopt);
  ASSERT_TRUE(signed_off) << signed_off.error();
  EXPECT_EQ(*signed_off, (SignoffOutcome{false, true}));
  EXPECT_FALSE(fs::exists(ready()));
  EXPECT_FALSE(fs::exists(note()));
}

TEST_F(SignoffTest, WithASessionTheEchoWritesItsNoteFirst) {
  auto signed_off = host().signoff("sid-1");
  ASSERT_TRUE(signed_off) << signed_off.error();
  // This test makes no ready marker itself, and the teardown still counts as done: having nothing
  // to remove is not an error.
  EXPECT_EQ(*signed_off, (SignoffOutcome{true, true}));
  EXPECT_EQ(read_file(note()), "Source: echo-commune\n\n");
}

TEST_F(SignoffTest, AFailedEchoStillTearsDown) {
  make_ready();
  auto signed_off = host("false").signoff("sid-1");
  // The echo's error is returned only after the teardown has run, so a failed signoff can still
  // have removed the marker.
  ASSERT_FALSE(signed_off);
  EXPECT_EQ(signed_off.error(), "echo failed during signoff: echo-commune exited Some(1): ");
  EXPECT_FALSE(fs::exists(ready()));
}

TEST_F(SignoffTest, AMarkerThatCannotBeRemovedIsATeardownError) {
  // Writing a file below the marker's path turns the marker into a folder that is not empty, which
  // a plain remove refuses to delete.
  write_file(ready() / "inside", "");
  auto signed_off = host().signoff(std::nullopt);
  ASSERT_FALSE(signed_off);
  EXPECT_TRUE(signed_off.error().starts_with("teardown failed during signoff: "))
      << signed_off.error();
}

// Both steps are passed in as callbacks that log themselves, so the shared list shows their order
// and the id the echo received without running a command.
TEST(RunSignoff, EchoThenGraceThenTeardown) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> steps;
  Clock::time_point echoed, torn_down;
  const auto outcome = run_signoff(
      "sid-1", std::chrono::milliseconds(20),
      [&](std::string_view id) {
        steps.push_back(fmt::format("echo {}", id));
        echoed = Clock::now();
      },
      [&] {
        steps.push_back("teardown");
        torn_down = Clock::now();
      });
  EXPECT_EQ(outcome, (SignoffOutcome{true, true}));
  EXPECT_EQ(steps, (std::vector<std::string>{"echo sid-1", "teardown"}));
  // Only a lower bound is checked, as a loaded machine may take longer than 20 ms. The steady
  // clock keeps adjustments of the wall clock out of the measurement.
  EXPECT_GE(torn_down - echoed, std::chrono::milliseconds(20));

  steps.clear();
  // Without a session id the echo callback must not be called at all, and the teardown still runs.
  EXPECT_EQ(
      run_signoff(
          std::nullopt, std::chrono::nanoseconds::zero(),
          [&](std::string_view) { steps.push_back("echo"); }, [&] { steps.push_back("teardown"); }),
      (SignoffOutcome{false, true}));
  EXPECT_EQ(steps, (std::vector<std::string>{"teardown"}));
}

}  // namespace
}  // namespace mox::host::resting
