#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mox/broker/hosted_session.hpp"
#include "mox/broker/inject.hpp"
#include "mox/broker/translator.hpp"
#include "mox/term/pty.hpp"
#include "mox/term/reader.hpp"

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

// Session id to entry, behind one mutex. Its lock comes before any session's
// own lock, never after.
struct SessionTable {
  std::mutex mutex;
  // Signalled on every insertion, for an exit watcher whose child ended
  // before its entry was in.
  std::condition_variable inserted;
  std::map<std::uint64_t, SessionEntry> entries;
};

using TableRef = std::shared_ptr<SessionTable>;

}  // namespace mox::broker
