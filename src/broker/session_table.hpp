#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosted_session.hpp"
#include "inject.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/term/pty.hpp"
#include "mox/term/reader.hpp"
#include "translator.hpp"

namespace mox::broker {

// The parts of one hosted session.
struct SessionEntry {
  std::shared_ptr<term::pty::PtySession> pty;
  InjectRef inject;
  term::reader::ReaderHandle reader;
  SessionRef session;
  std::string endpoint;
  // Present only when the spawn named a translation binary and it started.
  TranslatorRef translator;
};

// Session id to entry, behind one mutex. Entries leave it as copies, so its
// lock is never held while a session's own lock is taken.
class SessionTable {
 public:
  std::optional<SessionEntry> find(std::uint64_t id) const;
  void insert(std::uint64_t id, SessionEntry entry);
  // Waits for the entry to be in before it takes it out: a child can end
  // before its spawn has inserted the entry, and no entry may outlive its child.
  void erase(std::uint64_t id);
  // Every entry, in id order.
  std::vector<std::pair<std::uint64_t, SessionEntry>> snapshot() const;
  std::size_t size() const;

 private:
  mutable platform::Mutex mutex_;
  platform::CondVar inserted_;
  std::map<std::uint64_t, SessionEntry> entries_ MOX_GUARDED_BY(mutex_);
};

using TableRef = std::shared_ptr<SessionTable>;

}  // namespace mox::broker
