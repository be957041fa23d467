#include <algorithm>
#include <type_traits>
#include <variant>

#include "translation_keys.hpp"
#include "translator.hpp"

namespace mox::broker {
namespace {

using translation::Clock;
using translation::KeyQueue;

// Waits are cut into slices so that a far deadline never overflows the clock.
constexpr Clock::duration kWaitSlice = std::chrono::hours(1);

InputChunk bytes_of(std::string_view text) { return InputChunk(text.begin(), text.end()); }

// How long a Delay may pause: its own length, at most until the deadline.
Clock::duration pause_of(std::uint64_t delay_ms, Clock::time_point deadline) {
  const auto left = translation::time_left(deadline);
  const auto left_ms =
      static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  return delay_ms >= left_ms ? left : std::chrono::milliseconds(delay_ms);
}

// Types the job's key commands until its commit; false when the deadline
// passes, the binary's output ends or the binary is refused first.
bool run_job(InjectHandle& inject, KeyQueue& keys, Clock::time_point deadline) {
  for (;;) {
    const auto left = translation::time_left(deadline);
    if (left == Clock::duration::zero()) return false;
    auto command = keys.recv_for(std::min(left, kWaitSlice));
    if (!command) {
      if (keys.ended()) return false;
      continue;
    }
    bool committed = false;
    std::visit(
        [&](const auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          // As with typed input, what the full queue drops marks backpressure.
          if constexpr (std::is_same_v<T, translation::Key>) {
            if (auto key = translation::parse_key_name(cmd.key))
              (void)inject.enqueue(std::move(*key));
          } else if constexpr (std::is_same_v<T, translation::Text>) {
            (void)inject.enqueue(bytes_of(cmd.text));
          } else if constexpr (std::is_same_v<T, translation::Delay>) {
            // A refusal meanwhile ends the pause; the queue has ended then.
            (void)keys.pause_for(pause_of(cmd.delay_ms, deadline));
          } else {
            committed = true;
          }
        },
        *command);
    if (committed) return true;
  }
}

}  // namespace

void inject_worker_loop(InjectRef inject, std::shared_ptr<translation::TranslatorProcess> process,
                        LinkRef link, std::shared_ptr<JobQueue> jobs,
                        std::shared_ptr<KeyQueue> keys, FaultFlag faulted,
                        std::optional<std::chrono::milliseconds> commit_deadline) {
  auto fault = [&](std::string_view reason) {
    Translator::fault(*faulted, *process, reason);
    jobs->close();
    keys->close();
  };
  while (auto text = jobs->recv()) {
    // Commands written between jobs answer nothing that is running now; the
    // queue has dropped them as they came.
    keys->begin_job();
    {
      platform::LockGuard lock(link->mutex);
      link->link.begin_job();
    }
    const auto budget = commit_deadline ? *commit_deadline : inject_commit_deadline();
    if (!process->send_line(translation::EventLine{std::move(*text)}, budget)) {
      flush_pending_input(*link, *inject);
      return fault("stdin write failed");
    }
    const bool committed = run_job(*inject, *keys, translation::deadline_after(budget));
    keys->end_job();
    flush_pending_input(*link, *inject);
    if (auto refusal = keys->refusal()) return fault(*refusal);
    if (!committed) return fault("no {commit} within INJECT_COMMIT_DEADLINE");
  }
  process->shutdown();
  keys->close();
}

}  // namespace mox::broker
