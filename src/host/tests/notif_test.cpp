/*
 * Checks how pending notifications reach a viewer. A pass weighs each row of the node's subnets by
 * visibility, seen list and time since it was last surfaced, delivers those that are due to the
 * viewer's listener or spool, marks them and tells the viewer's shells. The fixture puts rows in
 * through a second connection to the store's database and passes the time in as a number, so no
 * test waits for the interval. Shell roles leave symlinks as proof that they ran; a role that
 * cannot start shows up on stderr.
 */
#include "notif.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "mox/store/agent_registry.hpp"
#include "mox/store/db.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/store/spool.hpp"
#include "mox/store/subnet.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/tcp_listener.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::host::notif {
namespace {

using msg::delivery::DeliveryOutcome;

constexpr std::string_view kViewer = "owl-psyche";
// Well above the surfacing interval, so that a row last surfaced at 0 is already due.
constexpr std::uint64_t kNow = 10'000'000'000;

using testkit::write_file;

// The expected outcome is compared whole, so the empty last field also asserts that no error text
// was given.
NotifOutcome delivered(std::string_view id, DeliveryOutcome outcome) {
  return {std::string(id), NotifOutcomeKind::Delivered, outcome, {}};
}
// A row that is held back before delivery carries no delivery outcome.
NotifOutcome judged(std::string_view id, NotifOutcomeKind kind) {
  return {std::string(id), kind, std::nullopt, {}};
}

class NotifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = NotifStore::open(home_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    // Rows written through this connection do not pass through the store under test.
    auto conn = store::db::open_file(home_.notifications_db_path());
    ASSERT_TRUE(conn) << conn.error().to_string();
    writer_.emplace(std::move(*conn));
    // The viewer is awake and takes its messages from its spool.
    write_file(home_.ready_path(kViewer), "");
    write_file(home_.perch_info_path(kViewer), R"({"status":"online"})");
  }

  // The flag in each pair becomes hide_new_endpoints, which hides the subnet from viewers that
  // have no setting of their own. It is set through the reference that create returns, before the
  // one save at the end.
  void add_subnets(std::initializer_list<std::pair<std::string_view, bool>> subnets) {
    store::subnet::SubnetStore record;
    for (const auto& [name, hide_new] : subnets) {
      auto created = record.create(name, store::subnet::Seed{}, 1);
      ASSERT_TRUE(created);
      created->get().hide_new_endpoints = hide_new;
    }
    ASSERT_TRUE(record.save(home_));
  }

  // Notification rows come from outside this system.
  void add(std::string_view id, std::string_view subnet, std::int64_t created_ms,
           std::int64_t last_surfaced_ms = 0, std::string_view seen = "[]",
           std::string_view body = "hello") {
    // The bound values follow ?1 to ?6 and not the order of this function's parameters: body is
    // third and last_surfaced_ms comes after seen. seen is the text of a JSON array of viewer
    // names.
    ASSERT_TRUE(writer_->execute(
        "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
        "last_surfaced_ms) VALUES (?1, ?2, 'ping', 'sender', ?3, ?4, 0, ?5, ?6)",
        {id, subnet, body, created_ms, seen, last_surfaced_ms}));
  }

  // A function that returns a value cannot use ASSERT, so a missing row fails the test and yields
  // an empty record.
  NotifRecord row(std::string_view id) {
    auto found = store_->get(id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : NotifRecord{};
  }

  // Memberships are read from disk at each call, so add_subnets must have saved before this runs.
  [[nodiscard]] std::expected<std::vector<NotifOutcome>, std::string> surface(
      std::string_view viewer = kViewer, std::uint64_t now = kNow) {
    return surface_pending(*store_, home_, viewer, load_memberships(home_), home_.owlery_dir(), now,
                           kSurfaceIntervalMs);
  }

  // A viewer without a spool file has nothing queued. A failed read counts as 0 too, but the
  // callers expect 1 or 2, so it cannot pass for success.
  std::size_t spooled_for(std::string_view viewer) {
    if (!fs::exists(home_.perch_dir(viewer) / "spool.db")) return 0;
    auto rows = store::spool::drain(home_.perch_dir(viewer));
    return rows ? rows->size() : 0;
  }

  // A registered adapter; `notif_command` none: no notif role.
  void add_adapter(std::string_view name, std::string_view kind,
                   std::optional<std::string> notif_command) {
    const fs::path folder = home_.adapters_dir() / name;
    write_file(
        folder / "record.toml",
        fmt::format("name = \"{}\"\nkind = \"{}\"\nmode = \"copy\"\nsource_dir = \"/unused\"\n"
                    "registered_at_ms = 1\nactive = true\n",
                    name, kind));
    std::string manifest = fmt::format(
        "[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_mox_core_version = \"1\"\n",
        name, kind);
    if (kind == "shell") manifest += "[shell]\nspawn = \"run {id}\"\n";
    // Single quotes make this a TOML literal string, in which backslashes and double quotes stand
    // for themselves. The command itself must not contain a single quote.
    if (notif_command) manifest += fmt::format("[session.notif]\ncommand = '{}'\n", *notif_command);
    write_file(folder / "manifest.toml", manifest);
  }
  void add_shell(std::string_view owner, std::string_view shell, std::string_view adapter) {
    ASSERT_TRUE(store::shellinfo::write_shell(
        store::perch::shell_dir(home_.owlery_dir(), owner, shell),
        {"Shell", std::string(owner), std::string(adapter), "online", std::nullopt}));
  }
  // A notif role that leaves a link named after the notification and the
  // adapter, pointing at the body: the body arrives as one word, untouched.
  std::string linking_role(std::string_view adapter) const {
    // The doubled braces come out of this format call as single ones, left for the role's own
    // template. For tty the result is "ln -s -- {notif_body} <folder>/{notif_id}-tty". The "--"
    // keeps a body that starts with a dash from being read as an option.
    return fmt::format("ln -s -- {{notif_body}} {}/{{notif_id}}-{}", marks_.path().string(),
                       adapter);
  }
  std::optional<std::string> mark(std::string_view name) const {
    std::error_code ec;
    // Reads the link's own text without following it, since the body is not a path to anything.
    auto target = fs::read_symlink(marks_.path() / name, ec);
    if (ec) return std::nullopt;
    return target.string();
  }

  testkit::TempHome home_;
  testkit::TempDir marks_{"mox-notif-marks"};
  std::optional<NotifStore> store_;
  std::optional<store::sqlite::Connection> writer_;
};

// The row gets no outcome at all, not even Hidden, when the node belongs to no subnet.
TEST_F(NotifTest, ANodeWithoutSubnetsSurfacesNothing) {
  add("n1", "alpha", 1);
  auto outcomes = surface();
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_TRUE(outcomes->empty());
}

TEST_F(NotifTest, EachRowIsJudgedThenDeliveredAndMarked) {
  add_subnets({{"alpha", false}, {"hidden", true}});
  const std::int64_t now = kNow;
  const std::int64_t interval = kSurfaceIntervalMs;
  // Due by time but already seen, so the seen list alone is enough to hold it back.
  add("seen-never-surfaced", "alpha", 1, 0, R"(["owl-psyche"])");
  // One millisecond short of the interval.
  add("just-too-soon", "alpha", 2, now - interval + 1);
  // Last surfaced after the present. An unsigned subtraction would wrap to a huge age here and
  // make the row look due.
  add("in-the-future", "alpha", 3, now + 1000);
  // The age equals the interval, which is enough. That someone else has seen the row does not
  // count against this viewer.
  add("exactly-an-hour", "alpha", 4, now - interval, R"(["someone-else"])");
  add("never-surfaced", "alpha", 5);
  add("secret", "hidden", 1);
  add("not-a-member", "elsewhere", 1);

  auto outcomes = surface();
  ASSERT_TRUE(outcomes) << outcomes.error();
  // The row from "elsewhere" is missing because the node is not in that subnet. "secret" comes
  // last although its created_ms is 1, so the list as a whole is not sorted by that time.
  EXPECT_EQ(*outcomes, (std::vector<NotifOutcome>{
                           judged("seen-never-surfaced", NotifOutcomeKind::AlreadySeen),
                           judged("just-too-soon", NotifOutcomeKind::TooSoon),
                           judged("in-the-future", NotifOutcomeKind::TooSoon),
                           delivered("exactly-an-hour", DeliveryOutcome::Spooled),
                           delivered("never-surfaced", DeliveryOutcome::Spooled),
                           judged("secret", NotifOutcomeKind::Hidden),
                       }));

  // The viewer is added to those who had seen the row before; nobody is dropped.
  EXPECT_EQ(row("exactly-an-hour").seen, (std::set<std::string>{"owl-psyche", "someone-else"}));
  EXPECT_EQ(row("exactly-an-hour").last_surfaced_ms, now);
  EXPECT_EQ(row("never-surfaced").last_surfaced_ms, now);
  // A row that was held back stays as it was, so it can still be surfaced once the reason is gone.
  EXPECT_EQ(row("secret").seen, std::set<std::string>{});
  EXPECT_EQ(row("secret").last_surfaced_ms, 0);
  EXPECT_EQ(row("just-too-soon").seen, std::set<std::string>{});
  EXPECT_EQ(row("in-the-future").last_surfaced_ms, now + 1000);
  EXPECT_EQ(spooled_for(kViewer), 2u);

  // Marked, the delivered rows are seen from now on.
  auto again = surface(kViewer, kNow + kSurfaceIntervalMs);
  ASSERT_TRUE(again) << again.error();
  // A full interval has passed since both were surfaced, so only the seen list can be holding them
  // back.
  EXPECT_EQ((*again)[3], judged("exactly-an-hour", NotifOutcomeKind::AlreadySeen));
  EXPECT_EQ((*again)[4], judged("never-surfaced", NotifOutcomeKind::AlreadySeen));
}

// A row never surfaced has 0 as its last time, so its age is the clock itself: interval - 1 is too
// soon and interval is due. The first pass must leave the row unmarked for the second to deliver
// it.
TEST_F(NotifTest, ANeverSurfacedRowWaitsUntilTheClockPassesTheInterval) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1);
  auto early = surface(kViewer, kSurfaceIntervalMs - 1);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, std::vector{judged("n1", NotifOutcomeKind::TooSoon)});
  auto on_time = surface(kViewer, kSurfaceIntervalMs);
  ASSERT_TRUE(on_time) << on_time.error();
  EXPECT_EQ(*on_time, std::vector{delivered("n1", DeliveryOutcome::Spooled)});
}

TEST_F(NotifTest, AViewerNobodyKnowsLeavesTheRowPending) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1);
  for (int wake = 0; wake < 2; ++wake) {
    auto outcomes = surface("stranger");
    ASSERT_TRUE(outcomes) << outcomes.error();
    // The kind is Delivered because delivery was attempted; the outcome beside it says that nobody
    // was found. Such a row is not marked, so the second wake meets it unchanged.
    EXPECT_EQ(*outcomes, std::vector{delivered("n1", DeliveryOutcome::UnknownRecipient)});
    EXPECT_EQ(row("n1").seen, std::set<std::string>{});
    EXPECT_EQ(row("n1").last_surfaced_ms, 0);
  }
  EXPECT_FALSE(fs::exists(home_.perch_dir("stranger")));
}

// Makes the spool fail once and then work again. The broken adapter acts as an alarm: if the
// shells were told of a row that reached nobody, its failure would be printed on stderr.
TEST_F(NotifTest, ARowTheViewersSpoolRefusesStaysPendingForTheNextPass) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1);
  add_adapter("broken", "shell", "/nonexistent/notif-hook");
  add_shell(kViewer, "s1", "broken");
  const fs::path blocked = home_.perch_dir(kViewer) / "spool.db";
  // A folder in the place of the database file keeps SQLite from opening it.
  fs::create_directories(blocked);

  ::testing::internal::CaptureStderr();
  auto refused = surface();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(
      *refused,
      (std::vector<NotifOutcome>{{"n1", NotifOutcomeKind::Failed, std::nullopt,
                                  "neither delivered nor spooled: unable to open database file"}}));
  // With neither mark set, the next pass finds the row as due as before.
  EXPECT_EQ(row("n1").seen, std::set<std::string>{});
  EXPECT_EQ(row("n1").last_surfaced_ms, 0);

  fs::remove(blocked);
  ::testing::internal::CaptureStderr();
  auto retried = surface();
  (void)::testing::internal::GetCapturedStderr();  // the broken role's drop line
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, std::vector{delivered("n1", DeliveryOutcome::Spooled)});
  EXPECT_EQ(spooled_for(kViewer), 1u);
  EXPECT_EQ(row("n1").seen, std::set<std::string>{std::string(kViewer)});
}

TEST_F(NotifTest, AListeningViewerReceivesTheEventBlockFromTheSender) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1, 0, "[]", "line one\nline <two>");
  testkit::TcpListener listener;
  auto conn = store::agent_registry::open(home_.owlery_dir());
  ASSERT_TRUE(conn);
  // The row gives the viewer an address and the pid of the test itself, which is certainly alive,
  // so the message goes to the listener and not to the spool.
  ASSERT_TRUE(
      conn->execute("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 't')",
                    {kViewer, listener.address(), std::int64_t{::getpid()}}));

  auto outcomes = surface();
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, std::vector{delivered("n1", DeliveryOutcome::Delivered)});
  // The newline in the body has become <br> and its angle brackets are escaped, so the body can
  // neither break the line nor open a tag.
  const std::string block = R"(<EVENT type="notify" from="sender" notif_id="n1" subnet="alpha">)"
                            "line one<br>line &lt;two&gt;</EVENT>";
  const std::string received = listener.receive_all();
  ASSERT_GE(received.size(), 8u);
  // The first eight bytes are left out of the comparison. The sender's name comes next, directly
  // followed by the block.
  EXPECT_EQ(received.substr(8), "sender" + block);
  EXPECT_EQ(row("n1").last_surfaced_ms, static_cast<std::int64_t>(kNow));
}

// Four shells lead to one notice: s1 and s2 share tty, plain has no notif role, and harness has
// one but is not a shell adapter. The adapter "unused" has a role but no shell of this viewer.
TEST_F(NotifTest, ShellsAreToldOncePerShellAdapterWithANotifRole) {
  add_adapter("harness", "harness", linking_role("harness"));
  add_adapter("plain", "shell", std::nullopt);
  add_adapter("tty", "shell", linking_role("tty"));
  add_adapter("unused", "shell", linking_role("unused"));
  add_shell(kViewer, "s1", "tty");
  add_shell(kViewer, "s2", "tty");
  add_shell(kViewer, "s3", "plain");
  add_shell(kViewer, "s4", "harness");

  NotifRecord row;
  row.notif_id = "n1";
  // Spaces, quotes, a command substitution and a newline would all change the link's target if the
  // body were split into words or read by a command shell.
  row.body = "a b; $(touch pwned) \"q\"\nline 2";
  EXPECT_EQ(notify_shells(home_, home_.owlery_dir(), kViewer, row), 1u);
  // The link is polled for, as the role may still be running when notify_shells returns.
  ASSERT_TRUE(testkit::eventually([&] { return mark("n1-tty").has_value(); }));
  EXPECT_EQ(mark("n1-tty"), row.body);
  EXPECT_FALSE(mark("n1-harness"));
  EXPECT_FALSE(mark("n1-unused"));
  EXPECT_EQ(notify_shells(home_, home_.owlery_dir(), "nobody", row), 0u);
}

// A role that cannot start affects neither the delivery of the rows nor the adapter that works:
// both rows are spooled and both tty links appear.
TEST_F(NotifTest, SurfacingTellsTheViewersShellsAndReportsARoleThatCannotStart) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1, 0, "[]", "first");
  add("n2", "alpha", 2, 0, "[]", "second");
  add_adapter("tty", "shell", linking_role("tty"));
  add_adapter("broken", "shell", "/nonexistent/notif-hook {notif_id}");
  add_shell(kViewer, "s1", "tty");
  add_shell(kViewer, "s2", "broken");

  ::testing::internal::CaptureStderr();
  auto outcomes = surface();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, (std::vector{delivered("n1", DeliveryOutcome::Spooled),
                                    delivered("n2", DeliveryOutcome::Spooled)}));
  ASSERT_TRUE(testkit::eventually([&] { return mark("n1-tty") && mark("n2-tty"); }));
  EXPECT_EQ(mark("n2-tty"), "second");
  const auto drop = [](std::string_view id) {
    return fmt::format("NOTIF_SHELL_RENDER_DROP:{}:broken: failed to spawn session: ", id);
  };
  // The first drop line opens the output and the second starts after a newline, so the rows are
  // announced in order. Two newlines in all rule out further lines.
  EXPECT_EQ(errors.find(drop("n1")), 0u) << errors;
  EXPECT_NE(errors.find("\n" + drop("n2")), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

// An attempt to run the broken role would print a drop line, so the empty stderr shows that it was
// not tried.
TEST_F(NotifTest, AViewerNobodyKnowsIsNotAnnouncedToItsShells) {
  add_subnets({{"alpha", false}});
  add("n1", "alpha", 1);
  add_adapter("broken", "shell", "/nonexistent/notif-hook");
  add_shell("stranger", "s1", "broken");
  ::testing::internal::CaptureStderr();
  auto outcomes = surface("stranger");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, std::vector{delivered("n1", DeliveryOutcome::UnknownRecipient)});
}

TEST(NotifRender, EscapesTheAttributesAndTheBody) {
  NotifRecord row;
  row.notif_id = "id&1";
  row.subnet = "a\"b";
  row.from_id = "<me>";
  // The carriage return and newline together give one <br>, not two.
  row.body = "x & y\r\nz";
  EXPECT_EQ(render_notify_event(row),
            R"(<EVENT type="notify" from="&lt;me&gt;" notif_id="id&amp;1" subnet="a&quot;b">)"
            "x &amp; y<br>z</EVENT>");
}

// A viewer's override for a subnet comes before its own default and before the subnet's flag:
// "shy" hides by default but sees "open", and "invited" sees the hidden "closed". No setting helps
// with a subnet the node does not belong to, as "elsewhere" shows.
TEST(NotifVisibility, TheSubnetMustBeOursAndNotHiddenFromTheViewer) {
  NotifMemberships memberships;
  memberships.subnets = {{"open", false}, {"closed", true}};
  memberships.visibility.default_hide = {{"shy", true}};
  memberships.visibility.overrides = {{"invited", {{"closed", false}}}, {"shy", {{"open", false}}}};
  const struct {
    std::string_view viewer, subnet;
    bool visible;
  } cases[] = {
      {"anyone", "open", true},        {"anyone", "closed", false}, {"invited", "closed", true},
      {"shy", "open", true},           {"shy", "closed", false},    {"anyone", "elsewhere", false},
      {"invited", "elsewhere", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_visible(memberships, c.viewer, c.subnet), c.visible)
        << c.viewer << " " << c.subnet;
}

// Each case breaks a different statement of the pass: dropping the table fails the listing, and
// each trigger aborts the update of one column. The prefix of the error tells which step gave up.
// The third case gets past the seen mark and fails on the surfaced time, so the two are separate
// updates.
TEST(NotifStoreFailure, EndsTheCallWithTheStoresText) {
  const NotifMemberships memberships{{{"alpha", false}}, {}};
  const struct {
    std::string_view trigger;  // empty: the table is gone instead
    std::string_view error;
  } cases[] = {
      {"", "undismissed: no such table: notifs"},
      {"BEFORE UPDATE OF seen", "mark seen: refused"},
      {"BEFORE UPDATE OF last_surfaced_ms", "touch surfaced: refused"},
  };
  for (const auto& c : cases) {
    // A home for each case keeps the dropped table or the trigger away from the next one.
    testkit::TempHome home;
    auto store = NotifStore::open(home);
    ASSERT_TRUE(store);
    auto writer = store::db::open_file(home.notifications_db_path());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(
        writer->execute("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                        "VALUES ('n1', 'alpha', 'ping', 'sender', 'hello', 1)"));
    ASSERT_TRUE(writer->execute(c.trigger.empty()
                                    ? std::string("DROP TABLE notifs")
                                    : "CREATE TRIGGER refuse " + std::string(c.trigger) +
                                          " ON notifs BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The store's connection learns of the change at its next statement.
    (void)store->get("n1");
    // The viewer has to be reachable, or the row would not be marked and the triggers would not
    // fire.
    write_file(home.perch_info_path(kViewer), R"({"status":"online"})");
    auto outcomes = surface_pending(*store, home, kViewer, memberships, home.owlery_dir(), kNow,
                                    kSurfaceIntervalMs);
    ASSERT_FALSE(outcomes) << c.error;
    EXPECT_EQ(outcomes.error(), c.error);
  }
}

}  // namespace
}  // namespace mox::host::notif
