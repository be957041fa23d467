#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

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

// How long "exit" waits for the output the child wrote before it ended.
constexpr std::chrono::milliseconds kExitFlushLimit{100};

// Lets the child's last output reach the subscribers before "exit", which
// does not go through their queues: waits for the reader to reach the end of
// the output and for the writers to empty their queues, but never longer
// than the limit, so a subscriber that stopped reading holds "exit" back
// only that long.
void flush_last_output(const term::reader::ReaderHandle& reader, HostedSession& session) {
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushLimit;
  (void)reader.wait_finished(kExitFlushLimit);
  for (;;) {
    if (session.lock()->flush_writers()) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reports the child's end to every subscriber, then removes the entry. The
// child may end before the spawn has put the entry in: the watcher waits for
// it, so no entry outlives its child.
void exit_watcher(std::shared_ptr<term::pty::PtySession> pty, term::reader::ReaderHandle reader,
                  SessionRef session, TableRef table, std::uint64_t session_id) {
  if (auto code = pty->wait()) {
    flush_last_output(reader, *session);
    const auto exit = msg::envelope_of(
        msg::kind::exit,
        msg::ExitEvent{session_id, static_cast<std::int32_t>(static_cast<std::uint32_t>(*code))});
    const std::vector<ConnRef> conns = session->lock()->subscriber_conns();
    const FrameBytes frame = encode_frame(exit);
    for (const auto& conn : conns) (void)conn->write_frame(*frame);
  }
  table->erase(session_id);
}

}  // namespace

std::string no_such_session(std::uint64_t session_id) {
  return fmt::format("no such session {}", session_id);
}

HandledId handle_spawn(BrokerState& broker, const Payload& payload, const ConnRef& conn) {
  auto req = read_payload<msg::SpawnReq>(payload, "bad spawn payload: ");
  if (!req) return std::unexpected(std::move(req.error()));
  const auto size = term::pty::size(req->rows, req->cols);
  auto pty = term::pty::spawn_in_pty(req->program, req->args, size, req->cwd, req->env);
  if (!pty) return std::unexpected("spawn failed: " + pty.error().to_string());

  // Dropped last, after "spawned" is written: the session's threads are all
  // made ready below, and none of them preempts the reply.
  platform::ThreadStarts starts(broker.session_threads);
  const std::uint64_t id = broker.next_session_id.fetch_add(1);
  const auto pid = (*pty)->pid();
  const auto perch = endpoint_perch(broker.home, req->endpoint);
  const std::uint64_t depth =
      broker.given_input_queue_depth ? *broker.given_input_queue_depth : input_queue_depth();
  InjectRef inject = open_inject_queue(*pty, perch, depth, starts);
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
  if (!session) {
    std::fprintf(stderr, "DBG unsubscribe: no session %llu\n",
                 static_cast<unsigned long long>(req->session_id));
    return {};
  }
  (*session)->lock()->detach_conn(conn);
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
    outcome = (*session)->lock()->admit(conn, req->from_seq, req->intent, req->by, starts);
  }
  send_envelope(conn, msg::build_subscribed_envelope(req->session_id, std::move(outcome)));
  return req->session_id;
}

}  // namespace mox::broker
