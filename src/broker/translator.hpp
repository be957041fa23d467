#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inject.hpp"
#include "mox/platform/channel.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "translation_process.hpp"

// Input of a session through its translation binary: each "endpoint-input"
// text becomes a job that the binary answers with key commands and a commit;
// typed input waits while a job runs. A binary that misses its commit or
// cannot be written to is stopped and the session takes all input raw.
namespace mox::broker {

inline constexpr std::chrono::milliseconds kDefaultCommitDeadline{5000};

// MOX_INJECT_COMMIT_DEADLINE_MS when it is a whole number (an optional '+',
// no blanks; 0 allowed), else 5000 ms; read anew on every call.
std::chrono::milliseconds inject_commit_deadline();

// Typed input held back while a job runs, each piece with its room in the
// session's queue. held_input is empty whenever in_job is false.
class TranslatorLink {
 public:
  void begin_job();
  // Held while a job runs; else given back.
  std::optional<HeldChunk> buffer_input(HeldChunk chunk);
  // Everything held, in arrival order, or none, and then the job is over
  // (in_job false).
  std::optional<std::vector<HeldChunk>> take_pending();

 private:
  std::vector<HeldChunk> held_input_;
  bool in_job_ = false;
};

struct SharedLink {
  platform::Mutex mutex;
  TranslatorLink link MOX_GUARDED_BY(mutex);
};

using LinkRef = std::shared_ptr<SharedLink>;
// Unbounded in practice; only the session's injection worker receives.
using JobQueue = platform::Channel<std::string>;
inline constexpr std::size_t kUnboundedJobs = std::numeric_limits<std::size_t>::max();
using FaultFlag = std::shared_ptr<std::atomic<bool>>;

// A session's translation binary, running or faulted. Releasing the last
// reference ends the job queue; the worker runs what is queued, then stops
// the binary.
class Translator {
 public:
  Translator(std::shared_ptr<JobQueue> jobs, LinkRef link,
             std::shared_ptr<translation::TranslatorProcess> process, FaultFlag faulted);
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;
  ~Translator();

  bool faulted() const { return faulted_->load(std::memory_order_relaxed); }
  // False when the worker has ended and takes no more jobs.
  bool queue_job(std::string text);
  const LinkRef& link() const { return link_; }
  translation::TranslatorProcess& process() const { return *process_; }

  // Marks the translator faulted for good, says why on stderr, stops the binary.
  static void fault(std::atomic<bool>& faulted, translation::TranslatorProcess& process,
                    std::string_view reason);

 private:
  std::shared_ptr<JobQueue> jobs_;
  LinkRef link_;
  std::shared_ptr<translation::TranslatorProcess> process_;
  FaultFlag faulted_;
};

using TranslatorRef = std::shared_ptr<Translator>;

// Starts the binary, says "init" and starts the session's injection worker;
// none (after a line on stderr) when the binary does not start. Its threads
// are counted in `threads`. Each job has `commit_deadline` for its commit,
// or without one inject_commit_deadline() read as the job starts.
TranslatorRef start_translation(const std::string& endpoint, InjectRef inject,
                                const std::string& path, const platform::ThreadGroup& threads,
                                std::optional<std::chrono::milliseconds> commit_deadline);

// Typed input: held while a job of the translator runs, else queued. Held
// input counts in the queue's bounds as queued input does, so either way
// false, the bytes dropped and backpressure marked, when they would not fit.
bool deliver_input(const TranslatorRef& translator, InjectHandle& inject, InputChunk bytes);

// Releases held input into the queue, in arrival order, and ends the job.
void flush_pending_input(SharedLink& link, InjectHandle& inject);

// The injection worker: runs the jobs one at a time until the job queue ends
// or the translator faults.
void inject_worker_loop(InjectRef inject, std::shared_ptr<translation::TranslatorProcess> process,
                        LinkRef link, std::shared_ptr<JobQueue> jobs,
                        std::shared_ptr<translation::KeyQueue> keys, FaultFlag faulted,
                        std::optional<std::chrono::milliseconds> commit_deadline);

}  // namespace mox::broker
