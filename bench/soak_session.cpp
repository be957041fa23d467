/*
 * Drives one session from spawn to verdict. run() spawns the child, carries out the planned steps
 * at their times, waits for the child to go and the readers to finish, and then compares what each
 * subscriber received with what it was owed. controller_ points at the subscriber that should hold
 * control, and a hand-off that changes hands moves it and revises `owed` on both sides; the final
 * checks rest on this model. Readers run on threads of their own or on a shared connection, and
 * their records are judged after that reading has ended.
 */
#include "soak_session.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/session_reader.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/net_types.hpp"
#include "soak_faults.hpp"
#include "soak_monitor.hpp"
#include "soak_plan.hpp"
#include "soak_subscriber.hpp"

namespace mox::bench::soak {

using namespace std::chrono_literals;

namespace {

namespace client = wire::client;
namespace msg = wire::msg;
namespace net = wire::net;
using testkit::SessionRead;

// What a session keeps for a controller behind: its backlog and as many
// chunks again. One further behind skips to the oldest chunk kept.
constexpr std::uint64_t kKeptForController = 8192;
// The most a chunk holds: one read of the terminal.
constexpr std::uint64_t kLargestChunk = 8192;
// A death by signal is expected as 128 plus the signal's number, as shells report it: 137 for
// SIGKILL.
constexpr std::int64_t kKilledCode = 128 + SIGKILL;
constexpr auto kReplyPatience = 10s;
// A brain that closes at once hands control back when the broker reads the
// close, which nothing on the wire reports: taken as done this long after.
constexpr auto kHandBackMargin = 3s;
constexpr auto kGoneAfterKill = 15s;
constexpr std::size_t kShownTail = 64;
// A steady brain looks whether to hold still every 250 ms, but a frame's
// pacing at 10 KB/s can keep it a second longer.
constexpr Millis kHoldPatience = 5s;
// Long enough for the broker's writer, which looks every 250 ms, to fill the
// socket of a brain that holds still and stop.
constexpr Millis kSocketFills = 600ms;

// The roles admission gives a request of `kind`, by the controller in place:
// named or not, and whether it may have lost its place unseen.
std::vector<std::string_view> due_roles(StepKind kind, bool named, bool maybe_gone) {
  std::vector<std::string_view> roles;
  switch (kind) {
    case StepKind::Take:
    case StepKind::TakeOverBehind:
      roles.push_back(named ? "took_control" : "controller");
      break;
    case StepKind::ControlNewName:
      roles.push_back(named ? "busy_controlled" : "controller");
      break;
    case StepKind::Nameless:
      roles.push_back(named ? "viewer" : "controller");
      break;
    default:
      roles.push_back("controller");
      break;
  }
  // A controller that may have gone may have left its place open. A control by a new name may then
  // be refused as busy_controlled or admitted as controller, and both count as right.
  if (maybe_gone) roles.push_back("controller");
  return roles;
}

// Whether an answer to "sessions" lists the session; none without an answer.
std::optional<bool> lists(const std::optional<wire::frame::Envelope>& reply,
                          std::uint64_t session) {
  // A missing and an unreadable answer both give none, so that the caller does not take either for
  // a session that is no longer listed.
  if (!reply) return std::nullopt;
  auto answer = record::read<msg::SessionsReply>(reply->payload);
  if (!answer) return std::nullopt;
  return std::ranges::any_of(
      answer->sessions, [&](const msg::SessionInfo& info) { return info.session_id == session; });
}

// Whether the session may have let go of `seq` for a controller that fell
// behind further than it keeps, having published `published` chunks.
bool fell_behind_kept(std::uint64_t seq, std::uint64_t published) {
  // Adding to seq, instead of subtracting from published, keeps a short stream from wrapping below
  // zero. For seq 500 this holds from 8692 published chunks on.
  return published >= seq + kKeptForController;
}

// Its brain reads steadily at `rate`; 0: in phases.
void set_pace(Subscriber& sub, double rate) {
  if (rate <= 0) return;
  sub.reading = Reading::Steady;
  sub.pace.set_rate(rate);
  read_in_small_pieces(sub.client);
}

std::string handoff_label(const Step& step, const std::optional<std::string>& by,
                          std::uint64_t from) {
  std::string label =
      fmt::format("{} by {} from {}", intent_name(step.kind), by.value_or("no name"), from);
  if (step.kind == StepKind::HandBack)
    label += step.closes_at_once ? ", closes at once" : ", unsubscribes";
  return label;
}

}  // namespace

// The child is planned before the steps, because its kill_at becomes one of them. The same dice
// later give subscribers their seeds and some of their starting points. Kills travel over
// control_, apart from the brains' connections, so a brain that does not read cannot hold them up.
SessionDriver::SessionDriver(Soak& soak, int round, int index, std::uint64_t seed, SessionKind kind,
                             SharedConnection* shared)
    : soak_(soak),
      round_(round),
      index_(index),
      kind_(kind),
      shared_(shared),
      dice_(seed),
      child_(plan_child(dice_, soak.scale, kind)),
      steps_(plan_steps(dice_, soak.scale, kind, child_)),
      control_(soak.pipe) {}

void SessionDriver::run() {
  if (spawn()) {
    for (const Step& step : steps_) {
      if (!wait_for(step.at)) break;
      take_step(step);
    }
    finish_child();
  }
  signals_.over = true;
  // Early reaping comes before the joins and can end a left writer while readers still wait for
  // the end. Late reaping leaves that writer running until the joins are done.
  if (child_.reaped_early) reap_group();
  // Refused subscribers, served hand-backs and a spawner on a shared connection have no thread to
  // join.
  for (auto& sub : subscribers_)
    if (sub->thread.joinable()) sub->thread.join();
  // A spawner on a shared connection is not read by a thread of this driver, so this wait takes
  // the place of a join before check() looks at its record.
  if (shared_)
    while (!shared_->read_out()) std::this_thread::sleep_for(10ms);
  reap_group();
  check();
  close_connections();
}

std::optional<std::uint64_t> SessionDriver::session() const {
  return id_ ? std::optional<std::uint64_t>(id_) : std::nullopt;
}

const Tally& SessionDriver::tally() const { return tally_; }

bool SessionDriver::spawn() {
  Subscriber& spawner = add_spawner();
  // Paced from its first read, the spawn's reply too.
  if (!shared_) set_pace(spawner, spawner_rate(kind_));
  const SharedConnection::SpawnOn spawn_on = [&](client::FrameClient& client) {
    return client::spawn_child(client, "/bin/sh", {"-c", script_of(child_)}, {}, kReplyPatience);
  };
  auto spawned = shared_ ? shared_->spawn(spawn_on) : spawn_on(spawner.client);
  // On failure the shared connection is handed a null subscriber, so carry() is called once for
  // this session whether or not its spawn worked.
  if (!spawned) {
    fault(nullptr, "no \"spawned\" reply");
    if (shared_) shared_->carry(nullptr);
    return false;
  }
  id_ = spawned->session_id;
  pid_ = static_cast<pid_t>(spawned->pid.value_or(0));
  spawned_at_ = Clock::now();
  soak_.monitor.watch(id_);
  // The spawner was created before the id was known, so its record is replaced by one for the real
  // session. This and what it is owed must be in place before its reading starts.
  spawner.read = SessionRead(id_, child_.checked_bytes());
  spawner.owed = Owed::Exit;
  controller_ = &spawner;
  if (shared_) {
    shared_->carry(&spawner);
  } else {
    start(spawner);
  }
  return true;
}

// A shared spawner is built on the connection's existing client, which is why it does not go
// through add_subscriber() and its new connection.
Subscriber& SessionDriver::add_spawner() {
  if (!shared_) return add_subscriber("spawner", std::nullopt, 0);
  subscribers_.push_back(std::make_unique<Subscriber>(
      fmt::format("#{} spawner on a shared connection", subscribers_.size()), shared_->client(),
      signals_, id_, child_.checked_bytes(), dice_.seed()));
  return *subscribers_.back();
}

// Waits in steps of 10 ms, so that a session that ends early cuts the wait short. False tells
// run() to drop the remaining steps; a step already overdue is taken at once while the session
// lives.
bool SessionDriver::wait_for(Millis at) {
  while (Clock::now() < spawned_at_ + at) {
    if (soak_.monitor.gone(id_)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return !soak_.monitor.gone(id_);
}

// kill_sent_ is set without waiting for an effect. From here on the child may still exit with its
// own code or die by the signal, and check_exit() accepts both.
void SessionDriver::kill_child() {
  control_.send_record(std::string(msg::kind::kill), msg::KillReq{id_});
  kill_sent_ = true;
}

// The plan holds a kill, so by now it has been sent unless the session went first. A hand-back
// still open is settled last, when no further step can change the controller.
void SessionDriver::finish_child() {
  if (!testkit::eventually([&] { return soak_.monitor.gone(id_); }, kGoneAfterKill))
    fault(nullptr, "still listed 15 s after its kill");
  resolve_hand_back();
}

// The negative pid signals the whole process group, which is how a writer left by the shell is
// reached. pid_ is 0 when the reply gave none, and kill() with 0 would signal this program's own
// group.
void SessionDriver::reap_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void SessionDriver::close_connections() {
  for (auto& sub : subscribers_) sub->close();
  control_.close();
}

// Subscribers are held by pointer, so the returned reference, controller_ and the references in
// reader threads stay valid while the vector grows.
Subscriber& SessionDriver::add_subscriber(std::string label, std::optional<std::string> by,
                                          std::uint64_t from_seq) {
  auto sub =
      std::make_unique<Subscriber>(fmt::format("#{} {}", subscribers_.size(), label), soak_.pipe,
                                   signals_, id_, child_.checked_bytes(), dice_.seed());
  sub->by = std::move(by);
  sub->from_seq = from_seq;
  subscribers_.push_back(std::move(sub));
  return *subscribers_.back();
}

// Callers settle the role and the way of reading first, since the thread works on sub from here
// on.
void SessionDriver::start(Subscriber& sub) {
  sub.thread = std::thread([&sub, this] { run_subscriber(sub, soak_.scale); });
}

std::uint64_t SessionDriver::from_seq(FromSeq from) {
  switch (from) {
    case FromSeq::Start:
      return 0;
    case FromSeq::Seen: {
      const std::uint64_t newest = signals_.newest_seen;
      // Up to 3000 back from the newest seq, but not past the start: from 5000 this gives 2000 to
      // 5000, from 10 it gives 0 to 10. Without the min the subtraction could wrap.
      return newest - dice_.between(0, std::min<std::uint64_t>(newest, 3000));
    }
    case FromSeq::Resume:
      // Until an answer has listed the session there is no resume point, and the subscriber starts
      // at 0.
      return soak_.monitor.resume_seq(id_).value_or(0);
  }
  return 0;
}

// Round and index tell sessions apart, and names_ the brains within one: round 1, session 2 hands
// out r1s2n0, then r1s2n1.
std::string SessionDriver::fresh_name() {
  return fmt::format("r{}s{}n{}", round_, index_, names_++);
}

std::optional<std::string> SessionDriver::subscribe(Subscriber& sub, net::AttachIntent intent) {
  auto request = client::subscribe_request(id_, sub.from_seq, intent);
  request.by = sub.by;
  sub.client.send_record(std::string(msg::kind::subscribe), request);
  // One deadline covers the whole exchange, so output that comes before the reply does not start
  // the wait afresh.
  const auto until = Clock::now() + kReplyPatience;
  while (auto body =
             sub.client.next_body(std::chrono::duration_cast<Millis>(until - Clock::now()))) {
    const std::string_view kind = client::kind_of(*body);
    if (kind == msg::kind::subscribed) return std::string(client::text_field(*body, "role"));
    if (kind == msg::kind::error) {
      // A refusal is not judged here. The time lets check_subscriber() ask whether the session was
      // still listed afterwards.
      sub.refused = std::string(client::text_field(*body, "message"));
      sub.refused_at = Clock::now();
      return std::nullopt;
    }
    // Output may come before the reply.
    testkit::take_frame(sub.read, *body);
  }
  // Silence is a fault at once. The caller gets none as for a refusal, and leaves the roles as
  // they were.
  fault(&sub, "no reply to its subscribe");
  return std::nullopt;
}

void SessionDriver::take_step(const Step& step) {
  switch (step.kind) {
    case StepKind::Kill:
      kill_child();
      break;
    case StepKind::Viewer:
    case StepKind::StallingViewer:
      add_viewer(step);
      break;
    case StepKind::TakeOverBehind:
      take_over_behind(step);
      break;
    default:
      hand_off(step);
      break;
  }
}

void SessionDriver::add_viewer(const Step& step) {
  const std::uint64_t from = from_seq(step.from);
  Subscriber& sub =
      add_subscriber(fmt::format("{} from {}", intent_name(step.kind), from), std::nullopt, from);
  const auto role = subscribe(sub, net::AttachIntent::Viewer);
  if (!role) return;
  // The wrong role is reported, but the subscriber is still read and checked as a viewer.
  if (*role != "viewer") fault(&sub, fmt::format("admitted as {}", *role));
  sub.viewer = true;
  sub.owed = Owed::ExitOrEviction;
  sub.reading = step.kind == StepKind::StallingViewer ? Reading::Stalls : Reading::InPhases;
  start(sub);
}

// The same-name kinds copy the controller's name, which may be none. Beside a nameless spawner
// they thus become a nameless control, and controller is still the role that due_roles() expects.
std::optional<std::string> SessionDriver::name_for(StepKind kind) {
  switch (kind) {
    case StepKind::Take:
    case StepKind::TakeOverBehind:
    case StepKind::ControlNewName:
      return fresh_name();
    case StepKind::ControlSameName:
    case StepKind::HandBack:
      return controller_->by;
    default:
      return std::nullopt;
  }
}

void SessionDriver::hand_off(const Step& step) {
  // Whom a hand-off meets is known only once a closing hand-back has surely
  // been served: the steps before are left out, not put off.
  if (closed_hand_back_ && Clock::now() < *closed_hand_back_ + kHandBackMargin) return;
  // This can turn an Uncertain controller into one that is owed its exit, so it has to come before
  // maybe_gone is worked out.
  resolve_hand_back();
  Subscriber& before = *controller_;
  const bool maybe_gone = before.paused_long || before.owed == Owed::Uncertain;
  const std::optional<std::string> by = name_for(step.kind);
  const std::uint64_t from = from_seq(step.from);
  Subscriber& sub = add_subscriber(handoff_label(step, by, from), by, from);
  set_pace(sub, step.rate);
  const bool takes = step.kind == StepKind::Take || step.kind == StepKind::TakeOverBehind;
  const auto intent = takes ? net::AttachIntent::Take : net::AttachIntent::Control;
  const auto role = subscribe(sub, intent);
  if (!role) return;
  const auto due = due_roles(step.kind, before.by.has_value(), maybe_gone);
  // A role that was not due is reported, yet take_role() follows what the broker answered.
  // Otherwise one wrong admission would make the later checks wrong too.
  if (std::ranges::find(due, *role) == due.end())
    fault(&sub, fmt::format("admitted as {} beside {} ({})", *role, before.label,
                            before.by ? "named" : "nameless"));
  take_role(before, sub, *role);
  // A hand-back given some other role holds no control to return, so it is left to read on like
  // the rest.
  if (step.kind == StepKind::HandBack && *role == "controller")
    hand_back(before, sub, step.closes_at_once);
  else
    start(sub);
}

void SessionDriver::take_over_behind(const Step& step) {
  Subscriber& before = *controller_;
  // With the old controller held, the resume point that hand_off() looks up should no longer move.
  // If the hold fails the hand-off is still tried, but the stricter checks on its start and stop
  // are left off.
  const auto held = hold_still(before);
  // What "sessions" says once nothing moves any more.
  if (held &&
      !testkit::eventually([&] { return soak_.monitor.answered_since(*held); }, kReplyPatience))
    fault(nullptr, "no answer to \"sessions\" while a controller held still");
  // hand_off() may return without adding anyone, and the last subscriber would then be an older
  // one. The size before tells the two cases apart.
  const std::size_t subs = subscribers_.size();
  hand_off(step);
  Subscriber* const sub = subscribers_.size() > subs ? subscribers_.back().get() : nullptr;
  // The stricter checks apply once the take is known to have displaced the held controller. A
  // refusal or another role leaves both sides without them.
  if (held && sub && controller_ == sub && before.owed == Owed::Displaced) {
    sub->starts_at_from_seq = true;
    before.successor_from_seq = sub->from_seq;
    ++tally_.takeovers_behind;
  }
  // Done whatever became of the take, or the old controller would be left held still.
  if (held) before.pace.release_at_full_speed();
}

std::optional<Clock::time_point> SessionDriver::hold_still(Subscriber& sub) {
  // None for a brain that does not read steadily or did not stop in time. The time returned is
  // taken after the socket has had its chance to fill, so an answer asked for since then should
  // describe a session at rest.
  if (sub.reading != Reading::Steady || !sub.pace.hold(kHoldPatience)) return std::nullopt;
  std::this_thread::sleep_for(kSocketFills);
  return Clock::now();
}

void SessionDriver::take_role(Subscriber& before, Subscriber& sub, std::string_view role) {
  if (role == "took_control" || role == "controller") {
    // A take from a named controller owes it "displaced". Where the new brain is admitted as plain
    // controller, the one before was nameless, had the same name or may have gone, and no
    // particular end is demanded of it.
    before.owed = role == "took_control" ? Owed::Displaced : Owed::Nothing;
    sub.owed = Owed::Exit;
    controller_ = &sub;
  } else if (role == "viewer") {
    sub.viewer = true;
    sub.owed = Owed::ExitOrEviction;
  } else {
    // Treated as busy_controlled: the brain has no part in the session, and its record should show
    // no output and no end.
    sub.owed = Owed::NoOutput;
    sub.reading = Reading::Silent;
  }
}

void SessionDriver::hand_back(Subscriber& before, Subscriber& brain, bool closes_at_once) {
  // Reverses what take_role() has just set. The former controller stays Uncertain until control is
  // known to be back with it, because the session could end in between.
  brain.owed = Owed::Nothing;
  controller_ = &before;
  before.owed = Owed::Uncertain;
  if (closes_at_once) {
    brain.close();
    // hand_off() leaves out steps for 3 s from this time, and resolve_hand_back() later settles
    // who is owed the exit.
    closed_hand_back_ = Clock::now();
    return;
  }
  // Its requests are served in order: once "sessions" is answered, control
  // has gone back, and the end comes later if the session is still listed.
  brain.client.send_record(std::string(msg::kind::unsubscribe), msg::UnsubscribeReq{id_});
  brain.client.send(std::string(msg::kind::sessions));
  const auto listed = lists(brain.client.next_of(msg::kind::sessions_reply, kReplyPatience), id_);
  // An answer that does not list the session leaves the former controller Uncertain, since the end
  // may have come before control went back.
  if (!listed)
    fault(&brain, "no answer to \"sessions\" after its unsubscribe");
  else if (*listed)
    before.owed = Owed::Exit;
  brain.close();
}

void SessionDriver::resolve_hand_back() {
  if (!closed_hand_back_) return;
  const auto surely_back = *closed_hand_back_ + kHandBackMargin;
  // Cleared first, so that one close is settled once. A brain closed at 10 s counts as served at
  // 13 s, and the wait for a poll sent since then ends by 23 s.
  closed_hand_back_.reset();
  const auto until = surely_back + kReplyPatience;
  while (!soak_.monitor.answered_since(surely_back) && !soak_.monitor.gone(id_) &&
         Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // A listing after the margin shows that the session outlived the hand-back, so its exit is due
  // to this controller. Without one it stays Uncertain, and a missing exit is no fault.
  if (controller_->owed == Owed::Uncertain && soak_.monitor.listed_since(id_, surely_back))
    controller_->owed = Owed::Exit;
}

std::string SessionDriver::where(const Subscriber* sub) const {
  const std::string brains =
      kind_.rate > 0 ? fmt::format("{} at {:.0f} KB/s", brains_name(kind_.brains), kind_.rate / 1e3)
                     : std::string(brains_name(kind_.brains));
  return fmt::format("round {}, session {} (id {}, {}: {}{}){}{}", round_, index_, id_, brains,
                     describe(child_), kill_sent_ ? ", kill sent" : "", sub ? ", " : "",
                     sub ? sub->label : "");
}

void SessionDriver::fault(const Subscriber* sub, std::string what) {
  soak_.faults.add(fmt::format("{}: {}", where(sub), what));
}

void SessionDriver::fault_in_stream(const Subscriber& sub, std::string what) {
  fault(&sub, fmt::format("{} [{}]", what, sub.read.received.summary()));
}

// The highest seq that reached a subscriber stands in for the session's last; none when nobody
// received output.
std::optional<std::uint64_t> SessionDriver::last_seq() const {
  std::optional<std::uint64_t> last;
  for (const auto& sub : subscribers_)
    if (const auto seq = sub->read.received.last_seq(); seq && (!last || *seq > *last)) last = seq;
  return last;
}

// A lower bound, from two sources. Seqs count from 0, so a last seq of 99 shows 100 chunks; and
// with at most 8192 bytes in a chunk, 100 MB planned make at least 12207. The larger one is used.
std::uint64_t SessionDriver::published_at_least(std::optional<std::uint64_t> last) const {
  const std::uint64_t seen = last ? *last + 1 : 0;
  // Not all of it, when the child was killed.
  if (kill_sent_ || child_.ending == Ending::Killed) return seen;
  return std::max(seen, child_.planned_bytes() / kLargestChunk);
}

// The last seq is found over all subscribers before the first is checked, since each is measured
// against what the others saw.
void SessionDriver::check() {
  const std::optional<std::uint64_t> last = last_seq();
  for (const auto& sub : subscribers_) {
    check_subscriber(*sub, last);
    tally_.record_bytes += sub->read.received.record_bytes_received();
  }
  check_one_code();
  tally_.sessions = 1;
  tally_.slow_sessions = kind_.brains == Brains::InPhases ? 0 : 1;
  tally_.subscribers = subscribers_.size();
}

// The set drops repeats, so exits that agree count as one code, and two codes mean that
// subscribers were told different ends.
void SessionDriver::check_one_code() {
  std::set<std::int64_t> codes;
  for (const auto& sub : subscribers_)
    if (sub->read.exit_code) codes.insert(*sub->read.exit_code);
  if (codes.size() > 1) fault(nullptr, fmt::format("exits with codes {}", fmt::join(codes, ", ")));
}

void SessionDriver::check_subscriber(const Subscriber& sub, std::optional<std::uint64_t> last) {
  const SessionRead& read = sub.read;
  if (sub.refused) {
    // A refusal is right once the session has gone, and wrong if a poll sent at or after it still
    // lists the session. Either way the checks of the stream below do not apply.
    if (soak_.monitor.listed_since(id_, sub.refused_at))
      fault(&sub, fmt::format("refused (\"{}\") while the session was listed", *sub.refused));
    return;
  }
  if (!read.received.faults().empty()) fault_in_stream(sub, "a wrong stream");
  if (read.received.first_seq() && *read.received.first_seq() < sub.from_seq)
    fault_in_stream(sub, "output before the seq it asked for");
  check_gaps(sub, last);
  check_take_over(sub, last);
  if (read.after_end > 0)
    fault_in_stream(sub, fmt::format("{} frames after its end", read.after_end));
  check_owed(sub);
  if (read.exit_code) check_exit(sub, last);
  if (read.viewer_evicted) ++tally_.viewers_evicted;
}

void SessionDriver::check_gaps(const Subscriber& sub, std::optional<std::uint64_t> last) {
  // Whoever saw a gap saw a seq, so the session has a last one.
  if (!last) return;
  // A gap is a fault for a viewer. For others it is counted and excused when the chunk after it
  // may have been the oldest kept, as for seq 500 with 8692 or more published, or when it leads to
  // the last chunk after a long pause.
  for (const auto& [before, after] : sub.read.received.gaps()) {
    if (sub.viewer)
      fault_in_stream(sub, fmt::format("a gap {} -> {} in a viewer's stream", before, after));
    else if (fell_behind_kept(after, published_at_least(last)) ||
             (after == *last && sub.paused_long))
      ++tally_.gaps;
    else if (after == *last)
      fault_in_stream(sub, fmt::format("a gap {} -> {}, the last, where the end gave up on a "
                                       "brain that never stopped reading",
                                       before, after));
    else
      fault_in_stream(sub, fmt::format("a gap {} -> {} where the session still held the chunks "
                                       "(it published {} or more)",
                                       before, after, published_at_least(last)));
  }
}

void SessionDriver::check_take_over(const Subscriber& sub, std::optional<std::uint64_t> last) {
  const auto first = sub.read.received.first_seq();
  // A start elsewhere than at the seq asked for is excused when the session may have let go of the
  // chunks before it.
  if (sub.starts_at_from_seq && first && *first != sub.from_seq &&
      !fell_behind_kept(*first, published_at_least(last)))
    fault_in_stream(sub, fmt::format("a take-over from {}, which the session held, starts at {}",
                                     sub.from_seq, *first));
  const auto got = sub.read.received.last_seq();
  // The seq that the successor starts from may reach both: after a take-over from 4000, output
  // 4000 passes and 4001 is a fault.
  if (sub.successor_from_seq && got && *got > *sub.successor_from_seq)
    fault_in_stream(sub, fmt::format("outputs up to {} after a take-over from {}: more than the "
                                     "frame on its way",
                                     *got, *sub.successor_from_seq));
}

void SessionDriver::check_owed(const Subscriber& sub) {
  const SessionRead& read = sub.read;
  const Owed owed = sub.owed;
  // This and the next check hold whatever the subscriber was owed, so they stand before the
  // switch.
  if (read.displaced && owed != Owed::Displaced)
    fault_in_stream(sub, "\"displaced\" with no take after it");
  if (read.viewer_evicted && !sub.viewer)
    fault_in_stream(sub, "\"viewer_evicted\" to a controller");
  switch (owed) {
    case Owed::Exit:
      // A long pause may have cost the controller its place, so a missing exit is counted here and
      // not reported.
      if (!read.exit_code && sub.paused_long)
        ++tally_.controllers_lost;
      else if (!read.exit_code)
        fault_in_stream(sub, "no exit for the controller in place, which never paused long");
      break;
    case Owed::ExitOrEviction:
      if (!read.exit_code && !read.viewer_evicted)
        fault_in_stream(sub, "neither exit nor viewer_evicted for a viewer");
      break;
    case Owed::Displaced:
      if (!read.displaced) fault_in_stream(sub, "no \"displaced\" after a take");
      if (read.exit_code) fault_in_stream(sub, "an exit after a take");
      break;
    case Owed::NoOutput:
      if (read.received.outputs() > 0 || read.ended())
        fault_in_stream(sub, "frames of the session after busy_controlled");
      break;
    // No particular end can be demanded of these. An exit code they did receive still goes through
    // check_exit().
    case Owed::Nothing:
    case Owed::Uncertain:
      break;
  }
}

void SessionDriver::check_exit(const Subscriber& sub, std::optional<std::uint64_t> last) {
  const SessionRead& read = sub.read;
  const std::int64_t code = *read.exit_code;
  // Once a kill was sent both codes pass, as the child may have exited just before the signal
  // reached it.
  if (code != child_.code && !(kill_sent_ && code == kKilledCode))
    fault_in_stream(sub, fmt::format("exit code {}, {} was due", code, child_.code));
  const auto got = read.received.last_seq();
  // An exit must follow the session's last chunk. The exception is a subscriber that asked to
  // start past it: from 101, with 100 the last, it rightly gets no output.
  if (last && got != last && !(!got && sub.from_seq > *last))
    fault_in_stream(sub, fmt::format("exit after seq {}, the session's last was {}",
                                     got ? fmt::format("{}", *got) : "none", *last));
  // A killed child may not have reached its tail, and one that leaves a writer prints none. The
  // tail is therefore demanded where the child ended with its planned code, and from a subscriber
  // that has the last chunk.
  const bool tail_due = child_.ending != Ending::LeavesWriter && code == child_.code;
  const std::string_view tail = read.received.tail();
  if (tail_due && got && got == last && !tail.ends_with(kTail))
    // Only its end: a stream that lost its place has all of it in the tail.
    fault_in_stream(
        sub, fmt::format("a tail ending \"{}\" instead of \"{}\"",
                         tail.substr(tail.size() - std::min(tail.size(), kShownTail)), kTail));
}

}  // namespace mox::bench::soak
