#pragma once

#include <string>

#include "mox/platform/io_error.hpp"

namespace mox::term {

// The terminal layer's one error. `detail` is the pseudo-terminal layer's text
// (Open, Spawn) or the I/O error's text (Io); `io_kind` is meaningful for Io.
struct TerminalError {
  enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };

  Kind kind = Kind::Io;
  std::string detail;
  platform::IoErrorKind io_kind = platform::IoErrorKind::Other;

  static TerminalError open(std::string detail) { return {Kind::Open, std::move(detail)}; }
  static TerminalError spawn(std::string detail) { return {Kind::Spawn, std::move(detail)}; }
  static TerminalError io(const platform::IoError& e) { return {Kind::Io, e.message, e.kind}; }
  static TerminalError reader_taken() { return {Kind::ReaderTaken, {}}; }

  std::string to_string() const;
};

}  // namespace mox::term
