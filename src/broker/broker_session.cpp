#include <fmt/format.h>

#include <chrono>

#include "broker_handlers.hpp"
#include "endpoint_perch.hpp"
#include "mox/platform/thread.hpp"
#include "mox/wire/msg.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

std::optional<SessionRef> find_session(BrokerState& broker, std::uint64_t id) {
  auto entry = broker.sessions->find(id);
  if (!entry) return std::nullopt;
  return entry->session;
}

// How long "exit" waits for the reader to reach the end of the child's output.
// The end comes as soon as the reader has drained what the child wrote; only a
// process that the child left behind, holding the terminal open, makes the
// wait last this long.
constexpr std::chrono::seconds kLastOutputLimit{5};

// The input writer, the reader, the exit watcher and the controller's writer.
constexpr std::size_t kSessionThreads = 4;

// Reports the child's end: the session leaves the table at once, and once the
// reader has published the child's last output, "exit" goes to every
// subscriber through its own writer, behind the output it is owed, so no
// subscriber waits for another. A controller still owed chunks gets them
// first; this thread waits for its writer to take them while it gets on, at
// most the stall limit. The child may end before the spawn has put the entry
// in: the erase waits for it, so no entry outlives its child.
void exit_watcher(std::shared_ptr<term::pty::PtySession> pty, term::reader::ReaderHandle reader,
                  SessionRef session, TableRef table, std::uint64_t session_id) {
  auto code = pty->wait();
  table->erase(session_id);
  if (!code) return;
  // The reader ends on its own; the wait only bounds the drain before "exit" goes.
  (void)reader.wait_finished(kLastOutputLimit);
  const FrameBytes exit = encode_frame(msg::envelope_of(
      msg::kind::exit,
      msg::ExitEvent{session_id, static_cast<std::int32_t>(static_cast<std::uint32_t>(*code))}));
  end_session(session, exit);
}

}  // namespace

std::string no_such_session(std::uint64_t session_id) {
  return fmt::format("no such session {}", session_id);
}

void detach_from_session(BrokerState& broker, HostedSession& session, const ConnRef& conn) {
  platform::ThreadStarts starts(broker.session_threads);
  // Kept outside the lock, and only when needed: most detaches start nothing.
  const bool kept = session.lock()->may_hand_back(conn) && starts.reserve(1).has_value();
  session.lock()->detach_conn(conn, kept ? &starts : nullptr);
}

HandledId handle_spawn(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::SpawnReq>(payload, "bad spawn payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  const auto size = term::pty::size(req->rows, req->cols);
  const auto input = req->raw_input ? term::pty::InputMode::Raw : term::pty::InputMode::Line;
  auto pty = term::pty::spawn_in_pty(req->program, req->args, size, req->cwd, req->env, input);
  if (!pty) return std::unexpected("spawn failed: " + pty.error().to_string());

  // Dropped last, after "spawned" is written: the session's threads are all
  // made ready below, and none of them preempts the reply. They are kept
  // before the session takes its id: without them the spawn is refused whole.
  platform::ThreadStarts starts(broker.session_threads);
  if (auto kept = starts.reserve(kSessionThreads); !kept) {
    (*pty)->kill();
    // The spawn is refused either way; the wait only reaps the killed child.
    (void)(*pty)->wait();
    return std::unexpected("spawn failed: " + kept.error().message);
  }
  const std::uint64_t id = broker.next_session_id.fetch_add(1);
  const auto pid = (*pty)->pid();
  const auto perch = endpoint_perch(broker.home, req->endpoint);
  const std::uint64_t depth =
      broker.given_input_queue_depth ? *broker.given_input_queue_depth : input_queue_depth();
  InjectRef inject = open_inject_queue(*pty, perch, depth, broker.input_queue_bytes, starts);
  auto session =
      std::make_shared<HostedSession>(id, broker.backlog_capacity, perch, req->rows, req->cols);
  session->lock()->attach_controller(conn, std::nullopt, 0, starts);
  auto reader = term::reader::start_reader(
      **pty, [session](std::span<const std::uint8_t> bytes) { reader_sink(session, bytes); },
      starts);
  if (!reader) platform::fatal("a fresh pty refused its reader: " + reader.error().to_string());
  starts.add("exit-watcher", [pty = *pty, reader = *reader, session, table = broker.sessions, id] {
    exit_watcher(pty, reader, session, table, id);
  });
  TranslatorRef translator;
  if (req->translation_binary)
    translator = start_translation(req->endpoint, inject, *req->translation_binary,
                                   broker.session_threads, broker.given_commit_deadline);
  broker.sessions->insert(id, SessionEntry{*pty, std::move(inject), *reader, session, req->endpoint,
                                           std::move(translator)});
  send_envelope(conn, msg::envelope_of(msg::kind::spawned, msg::Spawned{id, pid}));
  return id;
}

Handled handle_resize(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::ResizeReq>(payload, "bad resize payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto entry = broker.sessions->find(req->session_id);
  if (!entry) return std::unexpected(no_such_session(req->session_id));
  if (!entry->session->lock()->is_controller_conn(conn))
    return std::unexpected(
        "resize is controller-exclusive: only the interactive controller may resize");
  if (auto resized = entry->pty->resize(term::pty::size(req->rows, req->cols)); !resized)
    return std::unexpected("resize failed: " + resized.error().to_string());
  entry->session->lock()->set_size(req->rows, req->cols);
  return {};
}

Handled handle_kill(BrokerState& broker, const Payload& payload) {
  auto req = read_payload<msg::KillReq>(payload, "bad kill payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto entry = broker.sessions->find(req->session_id);
  if (!entry) return std::unexpected(no_such_session(req->session_id));
  entry->pty->kill();
  return {};
}

Handled handle_unsubscribe(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::UnsubscribeReq>(payload, "bad unsubscribe payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto session = find_session(broker, req->session_id);
  if (session) detach_from_session(broker, **session, conn);
  return {};
}

HandledId handle_subscribe(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::SubscribeReq>(payload, "bad subscribe payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  auto session = find_session(broker, req->session_id);
  if (!session) return std::unexpected(no_such_session(req->session_id));
  msg::SubscribeOutcome outcome;
  {
    platform::ThreadStarts starts(broker.session_threads);
    // Kept before the admission, which may start the subscriber's writer.
    if (auto kept = starts.reserve(1); !kept)
      return std::unexpected("subscribe failed: " + kept.error().message);
    auto locked = (*session)->lock();
    // Its child has gone since the lookup: it has left the table too.
    if (locked->ended()) return std::unexpected(no_such_session(req->session_id));
    outcome = locked->admit(conn, req->from_seq, req->intent, req->by, starts);
  }
  send_envelope(conn, msg::build_subscribed_envelope(req->session_id, std::move(outcome)));
  return req->session_id;
}

}  // namespace mox::broker
