/*
 * Exercises a live host against real files and child processes in a private home. The pulse tests
 * put notes or a marker in place, run one tick and compare its report with what is left on disk.
 * Ordinary commands play the roles: true is a Psyche that exits at once, sort and cat are echoes
 * that succeed, and false is one that fails. The fixture names one drops folder for both kinds of
 * note, which several expectations depend on.
 */
#include "mox/host/live_host.hpp"

#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "live_host_parts.hpp"
#include "mox/store/perch.hpp"

namespace mox::host::lifecycle {
namespace {

namespace fs = std::filesystem;
using runtime::runner::TemplateVars;
using test_support::manifest_with;
using test_support::read_file;
using test_support::write_file;

class LiveHostTest : public test_support::HostTest {
 protected:
  fs::path more_done() const { return home().more_done_path(kAgent); }
};

// An echo role alone is not enough: create refuses a manifest that lacks session.psyche_init.
TEST_F(LiveHostTest, AManifestWithoutAPsycheRoleGivesNoHost) {
  const auto manifest = manifest_with("[session.echo_commune]\ncommand = 'sort'\n");
  EXPECT_FALSE(LiveHost::create(manifest, "umbra", {}, home()).has_value());
}

// Pins what a default-built config holds, so that a changed default has to be changed here too.
TEST_F(LiveHostTest, TheDefaultsAreTheDocumentedOnes) {
  const LifecycleConfig config;
  EXPECT_EQ(config.duration_1, std::chrono::seconds(5));
  EXPECT_EQ(config.precedence_window_ms, 2000u);
  EXPECT_EQ(config.duration_2, std::chrono::seconds(2));
  EXPECT_FALSE(config.flag_1);
  EXPECT_FALSE(config.flag_2);
  EXPECT_TRUE(config.flag_3);
  EXPECT_EQ(config.duration_3, std::chrono::seconds(30));
  EXPECT_EQ(config.duration_4, std::chrono::seconds(300));
  EXPECT_EQ(config.duration_5, std::chrono::seconds(15));
  EXPECT_EQ(config.duration_6, std::chrono::seconds(60));
  EXPECT_EQ(config.duration_7, std::chrono::seconds(3600));
  EXPECT_EQ(config.auto_suspend_after_ms, std::nullopt);
  EXPECT_EQ(config.text_value, std::nullopt);
  EXPECT_TRUE(config.text_list.empty());
}

// Repeated and trailing slashes and an inner "." make no difference, but nothing else is resolved:
// "/a/b/.." is not "/a", and "./a" is not "a". A relative path does not equal an absolute one.
TEST(SameFolder, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b", true},  {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"/a/b", "/a/c", false},  {"a/b", "/a/b", false},  {"./a", "a", false},
      {"/a/b/..", "/a", false}, {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " | " << c.b;
}

// The commune folder comes first. Of two spellings of one folder the first is kept as written, so
// '/a/b/' and '/a/b' give only "/a/b/".
TEST_F(LiveHostTest, DropFoldersAreListedOnceEach) {
  struct Case {
    std::string tables;
    std::vector<fs::path> dirs;
  };
  // Each case carries this role, since no host can be created without it.
  const std::string role = "[session.psyche_init]\ncommand = 'true'\n";
  const Case cases[] = {
      {"[session]\ncommune_dir = '/a/b/'\nsignoff_dir = '/a/b'\n" + role, {"/a/b/"}},
      {"[session]\ncommune_dir = '/a/b'\nsignoff_dir = '/a/c'\n" + role, {"/a/b", "/a/c"}},
      {"[session]\nsignoff_dir = '/a/c'\n" + role, {"/a/c"}},
      {role, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_of(manifest_with(c.tables)).drop_dirs(), c.dirs) << c.tables;
  }
}

// Without a session the session_id key is left out altogether, not set to an empty value.
TEST_F(LiveHostTest, TheTemplateVariablesNameTheAgentAndTheSessionWhenGiven) {
  const auto live = host();
  EXPECT_EQ(live.template_vars(std::nullopt), (TemplateVars{{"id", "umbra"}}));
  EXPECT_EQ(live.template_vars("sid-1"), (TemplateVars{{"id", "umbra"}, {"session_id", "sid-1"}}));
}

TEST_F(LiveHostTest, ThePsycheStartsOnlineInItsNestedPerch) {
  auto handle = host().spawn_psyche("sid-1", "pulse");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->perch, home().perch_dir("umbra-psyche"));
  const auto record = store::info::read_info(handle->perch);
  ASSERT_TRUE(record);
  // The command may already have exited, so this shows what spawn_psyche recorded and not that a
  // process is still running.
  EXPECT_EQ(record->status, "online");
  EXPECT_EQ(record->session_id, "sid-1");
  EXPECT_TRUE(record->started.starts_with("epoch-ms:")) << record->started;

  mark_offline(handle->perch);
  EXPECT_EQ(store::info::read_info(handle->perch)->status, "offline");
  EXPECT_FALSE(store::perch::is_alive(handle->perch));
  // A perch that does not exist has to be tolerated, not end in an exception.
  mark_offline(home().root() / "no-such-perch");
}

// A missing program does not hinder the creation of the host; it comes to light when the Psyche is
// spawned.
TEST_F(LiveHostTest, APsycheThatCannotStartIsNotMarkedOnline) {
  const auto live =
      host_of(manifest_with("[session.psyche_init]\ncommand = 'no-such-program-x'\n"));
  auto handle = live.spawn_psyche(std::nullopt, std::nullopt);
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().starts_with("psyche spawn failed: ")) << handle.error();
}

// The drops folder is both commune_dir and signoff_dir here, yet the note is reported once. Taking
// it removes the file.
TEST_F(LiveHostTest, APulseTakesANoteInAFolderListedTwiceOnce) {
  write_file(note(), "first brief");
  auto report = host().pulse_tick("sid-1");
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->ingested.size(), 1u);
  EXPECT_EQ(report->ingested[0].path, note());
  EXPECT_FALSE(report->ingested[0].is_signoff);
  EXPECT_FALSE(report->echoed);
  EXPECT_FALSE(fs::exists(note()));
}

// The signoff note is written first, so the order of the report cannot come from the order of
// writing.
TEST_F(LiveHostTest, APulseTakesTheCommuneNoteBeforeTheSignoffNote) {
  write_file(drops() / "umbra-signoff.md", "last words");
  write_file(note(), "a brief");
  auto report = host().pulse_tick(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->ingested.size(), 2u);
  EXPECT_FALSE(report->ingested[0].is_signoff);
  EXPECT_TRUE(report->ingested[1].is_signoff);
}

// A missing record is neither an error nor a reason to create one.
TEST_F(LiveHostTest, AQuietPulseOnASelfWithoutARecordReportsNothing) {
  auto report = host().pulse_tick(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->ingested.empty());
  EXPECT_FALSE(report->echoed);
  EXPECT_FALSE(fs::exists(self() / "info.json"));
}

// A record without a state counts as active, and "Active" is matched regardless of case. The note
// is taken in all four cases, the suspended one included; only the activity time differs.
TEST_F(LiveHostTest, TheRestCheckTouchesAnActiveSelfAndLeavesASuspendedOne) {
  struct Case {
    std::optional<std::string> state;
    bool touched;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"active", true}, {"Active", true}, {"suspended", false}};
  for (const auto& c : cases) {
    // The record is built anew for each case, so a last_active_ms found afterwards was set by this
    // pulse.
    write_self([&](store::info::InfoJson& r) { r.rest_state = c.state; });
    write_file(note(), "brief");
    const auto before = now_ms();
    auto report = host().pulse_tick(std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->ingested.size(), 1u) << c.state.value_or("none");
    const auto touched = read_self().last_active_ms;
    EXPECT_EQ(touched.has_value(), c.touched) << c.state.value_or("none");
    if (touched) {
      EXPECT_GE(*touched, before);
    }
  }
}

// Dormant since 1 ms on the clock with a limit of 1 ms, the Self is long overdue, so one tick
// suspends it. The tick must not count as activity, hence the empty last_active_ms.
TEST_F(LiveHostTest, APulseTicksADormantSelf) {
  write_self([](store::info::InfoJson& r) {
    r.rest_state = "dormant";
    r.dormant_since_ms = 1;
    r.auto_suspend_after_ms = 1;
  });
  auto report = host().pulse_tick(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_self().rest_state, "suspended");
  EXPECT_EQ(read_self().last_active_ms, std::nullopt);
}

TEST_F(LiveHostTest, TheMoreDoneMarkerRunsTheEchoOnce) {
  write_file(more_done(), "");
  auto report = host().pulse_tick("sid-1");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->echoed);
  EXPECT_FALSE(fs::exists(more_done()));
  // With no history to sort, the echo adds nothing after the source line. Its output lands at the
  // commune note's path, which is why the next pulse takes it in as a note.
  EXPECT_EQ(read_file(note()), "Source: echo-commune\n\n");

  auto next = host().pulse_tick("sid-1");
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->echoed);
  EXPECT_EQ(next->ingested.size(), 1u) << "the echo's note is the next pulse's";
}

// The echo command is false, so running it would fail the pulse. The pulse succeeds, which shows
// that it was not run, although the marker is used up and echoed is true.
TEST_F(LiveHostTest, TheMoreDoneMarkerWithoutACommuneFolderRunsNothing) {
  const auto live =
      host_of(manifest_with("[session.psyche_init]\ncommand = 'true'\n"
                            "[session.echo_commune]\ncommand = 'false'\n"));
  write_file(more_done(), "");
  auto report = live.pulse_tick("sid-1");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->echoed);
  EXPECT_FALSE(fs::exists(more_done()));
}

// The notes are taken and the marker removed even though the pulse then returns an error, so this
// marker does not start the echo again at the next pulse.
TEST_F(LiveHostTest, AFailedEchoEndsThePulseAfterItsNotesWereTaken) {
  write_file(note(), "brief");
  write_file(more_done(), "");
  auto report = host("false").pulse_tick("sid-1");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "echo-commune exited Some(1): ");
  EXPECT_FALSE(fs::exists(note()));
  EXPECT_FALSE(fs::exists(more_done()));
}

// cat repeats its input, so the note shows exactly what the echo was fed. The fetcher's closing
// newline does not add an empty third line to the history.
TEST_F(LiveHostTest, TheEchoIsFedTheHistory) {
  const auto live =
      host_of(manifest_with(session_tables("cat") + "[history]\nstrategy = 'fetcher'\n"
                                                    "fetcher = 'printf \"one\\ntwo\\n\"'\n"));
  EXPECT_EQ(live.capture_history(std::nullopt), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(live.echo_commune(std::nullopt));
  EXPECT_EQ(read_file(note()), "Source: echo-commune\none\ntwo\n");
}

TEST(LifecycleClock, TheStampCarriesTheClockInMilliseconds) {
  const auto before = now_ms();
  const std::string stamp = epoch_stamp();
  const auto after = now_ms();
  ASSERT_TRUE(stamp.starts_with("epoch-ms:")) << stamp;
  // Nine is the length of "epoch-ms:", so the number starts there.
  const auto value = std::stoull(stamp.substr(9));
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
  // Catches a clock that counts in seconds, whose value would be a thousand times too small.
  EXPECT_GT(before, 1'600'000'000'000u);
}

}  // namespace
}  // namespace mox::host::lifecycle
