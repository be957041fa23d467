/*
 * Polls the broker's list of sessions on a thread of its own and turns each readable answer into
 * facts that other threads can query. poll() sends a request, waits for the reply and hands it to
 * take(), which updates the shared tables under mutex_; the queries read them under the same lock.
 * An answer is dated by when its request was sent, so a query with a time `since` is met by an
 * answer asked for no earlier. A session's own listing, disappearance and resume point are tracked
 * once watch() has registered it.
 */
#include "soak_monitor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/msg.hpp"
#include "soak_faults.hpp"
#include "soak_plan.hpp"

namespace mox::bench::soak {

using namespace std::chrono_literals;

namespace {

namespace msg = wire::msg;

constexpr auto kPollEvery = 250ms;
// A sanitizer slows the broker several times over, and a loaded machine more.
constexpr auto kSlowAnswer =
    platform::sanitizer::kAddress || platform::sanitizer::kThread ? 10s : 2s;
constexpr auto kNoAnswer = 30s;

}  // namespace

Monitor::Monitor(const std::string& pipe, Faults& faults, const std::atomic<int>& round)
    : client_(pipe), faults_(faults), round_(round), thread_([this] { poll(); }) {}

// Waits for the poll under way to finish, which can take up to kNoAnswer when the broker is
// silent.
Monitor::~Monitor() {
  stop_ = true;
  thread_.join();
}

void Monitor::watch(std::uint64_t session) {
  platform::LockGuard lock(mutex_);
  seen_[session].watched_since = Clock::now();
}

bool Monitor::answered_since(Clock::time_point since) const {
  platform::LockGuard lock(mutex_);
  return last_answered_ && *last_answered_ >= since;
}

bool Monitor::listed_since(std::uint64_t session, Clock::time_point since) const {
  platform::LockGuard lock(mutex_);
  const auto found = seen_.find(session);
  return found != seen_.end() && found->second.last_listed && *found->second.last_listed >= since;
}

bool Monitor::gone(std::uint64_t session) const {
  platform::LockGuard lock(mutex_);
  const auto found = seen_.find(session);
  return found != seen_.end() && found->second.gone;
}

std::optional<std::uint64_t> Monitor::resume_seq(std::uint64_t session) const {
  platform::LockGuard lock(mutex_);
  const auto found = seen_.find(session);
  if (found == seen_.end()) return std::nullopt;
  return found->second.resume_seq;
}

bool Monitor::none_listed_since(const std::vector<std::uint64_t>& sessions,
                                Clock::time_point since) const {
  platform::LockGuard lock(mutex_);
  // Before the first answer listed_ is empty, which would otherwise pass for a table without
  // sessions.
  if (!last_answered_ || *last_answered_ < since) return false;
  for (const std::uint64_t id : sessions)
    if (listed_.contains(id)) return false;
  return true;
}

void Monitor::fault(std::string what) {
  faults_.add(fmt::format("round {}, monitor: {}", round_.load(), what));
}

void Monitor::poll() {
  while (!stop_) {
    const auto sent = Clock::now();
    client_.send(std::string(msg::kind::sessions));
    auto reply = client_.next_of(msg::kind::sessions_reply, kNoAnswer);
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - sent);
    // Polling ends here for good, so last_answered_ stays put and waits for newer answers run into
    // their own limits.
    if (!reply) {
      fault(fmt::format("no answer to \"sessions\" in {} s", kNoAnswer.count()));
      return;
    }
    if (took > kSlowAnswer) fault(fmt::format("\"sessions\" answered in {} ms", took.count()));
    auto answer = record::read<msg::SessionsReply>(reply->payload);
    if (answer)
      take(sent, *answer);
    else
      fault("an unreadable \"sessions-reply\"");
    while (!stop_ && Clock::now() < sent + kPollEvery) std::this_thread::sleep_for(10ms);
  }
}

void Monitor::take(Clock::time_point sent, const msg::SessionsReply& answer) {
  platform::LockGuard lock(mutex_);
  last_answered_ = sent;
  listed_.clear();
  for (const msg::SessionInfo& info : answer.sessions) listed_.insert(info.session_id);
  for (auto& [id, seen] : seen_) {
    // The broker may have served this poll before the watch began, so absence from the answer
    // proves nothing yet.
    if (seen.watched_since > sent) continue;
    if (!listed_.contains(id)) {
      seen.gone = true;
      continue;
    }
    // gone stays set from the first miss on, which is what exposes a session that comes back.
    // fault() does not take mutex_, so it can be called with the lock held.
    if (seen.gone) fault(fmt::format("session {} listed again after its child had gone", id));
    seen.last_listed = sent;
  }
  for (const msg::SessionInfo& info : answer.sessions)
    if (auto found = seen_.find(info.session_id); found != seen_.end())
      found->second.resume_seq = info.resume_seq;
}

}  // namespace mox::bench::soak
