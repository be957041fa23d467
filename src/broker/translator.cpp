/*
 * Sets up a session's translation and keeps typed input from mixing with the keys of a running
 * job. Starting builds the key queue, process, shared link and job queue, then hands them to the
 * worker thread. While a job runs, typed input is reserved in the injection queue but parked in
 * the link; the flush after the job releases it. Without a translator, input goes straight to the
 * injection queue.
 */
#include "translator.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mox/platform/diagnostic.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/nodeid.hpp"
#include "translation_line_reader.hpp"

namespace mox::broker {

std::chrono::milliseconds inject_commit_deadline() {
  return platform::env::get_millis("MOX_INJECT_COMMIT_DEADLINE_MS")
      .value_or(kDefaultCommitDeadline);
}

void TranslatorLink::begin_job() { in_job_ = true; }

std::optional<HeldChunk> TranslatorLink::buffer_input(HeldChunk chunk) {
  if (!in_job_) return chunk;
  held_input_.push_back(std::move(chunk));
  return std::nullopt;
}

// The job ends just when nothing is held. After a non-empty take, in_job_ stays true, so input
// that arrives while the caller queues the taken pieces is held behind them instead of overtaking
// them. Callers must therefore repeat until they get none.
std::optional<std::vector<HeldChunk>> TranslatorLink::take_pending() {
  if (held_input_.empty()) {
    in_job_ = false;
    return std::nullopt;
  }
  return std::exchange(held_input_, {});
}

Translator::Translator(std::shared_ptr<JobQueue> jobs, LinkRef link,
                       std::shared_ptr<translation::TranslatorProcess> process, FaultFlag faulted)
    : jobs_(std::move(jobs)),
      link_(std::move(link)),
      process_(std::move(process)),
      faulted_(std::move(faulted)) {}

// The worker has its own references to the queue, link and process, so it can finish after this
// object is gone.
Translator::~Translator() { jobs_->close(); }

bool Translator::queue_job(std::string text) {
  return jobs_->try_send(std::move(text)) == JobQueue::SendResult::Sent;
}

// Static, because the worker holds the flag and the process but no Translator.
void Translator::fault(std::atomic<bool>& faulted, translation::TranslatorProcess& process,
                       std::string_view reason) {
  // Set before the shutdown, which may take the whole exit grace, so that others see the fault
  // meanwhile.
  faulted.store(true, std::memory_order_relaxed);
  platform::diagnostic::print(
      "TRANSLATION_FAULT: ",
      fmt::format("{} — terminating binary, reverting to raw inject", reason));
  process.shutdown();
}

TranslatorRef start_translation(const std::string& endpoint, InjectRef inject,
                                const std::string& path, const platform::ThreadGroup& threads,
                                std::optional<std::chrono::milliseconds> commit_deadline) {
  // What waits for a job may hold as much as the input queue; a line as much
  // as a Text the queue takes needs.
  auto keys = std::make_shared<translation::KeyQueue>(inject->max_bytes());
  auto process = translation::spawn_translator(
      path, keys, translation::line_bound(inject->max_bytes()), threads);
  // A null translator is the signal for raw input, which deliver_input checks for.
  if (!process) {
    platform::diagnostic::print(
        "TRANSLATION_SPAWN_FAILED:",
        fmt::format("{}: {} — degrading to raw inject", path, process.error().to_string()));
    return nullptr;
  }
  // A binary already gone shows up at the first job.
  (void)(*process)->send_line(
      translation::InitLine{endpoint, store::nodeid::machine_label().value_or("")},
      translation::kNoticeWriteBound);
  auto link = std::make_shared<SharedLink>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto jobs = std::make_shared<JobQueue>(kUnboundedJobs);
  // Copies the shared pointers, as the Translator built below needs them too; just inject is moved
  // in.
  auto working = threads.try_spawn("inject-worker",
                                   [=, inject = std::move(inject), process = *process]() mutable {
                                     inject_worker_loop(std::move(inject), std::move(process), link,
                                                        jobs, keys, faulted, commit_deadline);
                                   });
  // The binary already runs by now, so it has to be stopped before giving up.
  if (!working) {
    platform::diagnostic::print(
        "TRANSLATION_SPAWN_FAILED:",
        fmt::format("{}: {} — degrading to raw inject", path, working.error().to_string()));
    (*process)->shutdown();
    return nullptr;
  }
  return std::make_shared<Translator>(std::move(jobs), std::move(link), std::move(*process),
                                      std::move(faulted));
}

bool deliver_input(const TranslatorRef& translator, InjectHandle& inject, InputChunk bytes) {
  if (!translator) return inject.enqueue(std::move(bytes));
  // Its room is taken before a job is looked for, so the mark is written
  // with no lock held.
  auto held = inject.hold(std::move(bytes));
  if (!held) return false;
  // The lock covers just the choice between holding and passing on; a chunk given back is queued
  // after it is released.
  std::optional<HeldChunk> unheld = [&] {
    SharedLink& link = *translator->link();
    platform::LockGuard lock(link.mutex);
    return link.link.buffer_input(std::move(*held));
  }();
  if (unheld) inject.queue_held(std::move(*unheld));
  return true;
}

// Say A and B are held: the first take returns both, C arrives while they are being queued, the
// second take returns C, and the third finds nothing and ends the job. The order stays A, B, C.
void flush_pending_input(SharedLink& link, InjectHandle& inject) {
  for (;;) {
    std::optional<std::vector<HeldChunk>> held;
    {
      platform::LockGuard lock(link.mutex);
      held = link.link.take_pending();
    }
    if (!held) return;
    // Queued outside the lock, so typing is not blocked meanwhile. The chunks already have their
    // room in the queue.
    for (HeldChunk& chunk : *held) inject.queue_held(std::move(chunk));
  }
}

}  // namespace mox::broker
