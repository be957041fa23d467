#include "translator.hpp"

#include <fmt/format.h>

#include <limits>

#include "mox/platform/diagnostic.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/nodeid.hpp"

namespace mox::broker {

std::chrono::milliseconds inject_commit_deadline() {
  return platform::env::get_millis("MOX_INJECT_COMMIT_DEADLINE_MS")
      .value_or(kDefaultCommitDeadline);
}

void TranslatorLink::begin_job() {
  in_job_ = true;
  held_input_.clear();
}

bool TranslatorLink::buffer_input(std::span<const std::uint8_t> bytes) {
  if (!in_job_) return false;
  held_input_.insert(held_input_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<InputChunk> TranslatorLink::take_pending() {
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

Translator::~Translator() { jobs_->close(); }

bool Translator::queue_job(std::string text) {
  return jobs_->try_send(std::move(text)) == JobQueue::SendResult::Sent;
}

void Translator::fault(std::atomic<bool>& faulted, translation::TranslatorProcess& process,
                       std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  platform::diagnostic::print(
      "TRANSLATION_FAULT: ",
      fmt::format("{} — terminating binary, reverting to raw inject", reason));
  process.shutdown();
}

TranslatorRef start_translation(const std::string& endpoint, InjectRef inject,
                                const std::string& path, const platform::ThreadGroup& threads,
                                std::optional<std::chrono::milliseconds> commit_deadline) {
  auto keys = std::make_shared<translation::KeyQueue>(translation::kUnbounded);
  auto process = translation::spawn_translator(path, keys, threads);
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
  auto jobs = std::make_shared<JobQueue>(translation::kUnbounded);
  auto working = threads.try_spawn("inject-worker",
                                   [=, inject = std::move(inject), process = *process]() mutable {
                                     inject_worker_loop(std::move(inject), std::move(process), link,
                                                        jobs, keys, faulted, commit_deadline);
                                   });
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

bool buffer_if_translating(const TranslatorRef& translator, std::span<const std::uint8_t> bytes) {
  if (!translator) return false;
  SharedLink& link = *translator->link();
  platform::LockGuard lock(link.mutex);
  return link.link.buffer_input(bytes);
}

void flush_pending_input(SharedLink& link, InjectHandle& inject) {
  for (;;) {
    std::optional<InputChunk> held;
    {
      platform::LockGuard lock(link.mutex);
      held = link.link.take_pending();
    }
    if (!held) return;
    // Released as typed input is queued: what a full queue drops marks backpressure.
    (void)inject.enqueue(std::move(*held));
  }
}

}  // namespace mox::broker
