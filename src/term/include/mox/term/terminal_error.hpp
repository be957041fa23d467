#pragma once

#include <string>
#include <variant>

#include "mox/platform/io_error.hpp"

namespace mox::term {

// The terminal layer's one error.
struct TerminalError {
  // The pseudo-terminal could not be opened: the pseudo-terminal layer's text.
  struct Open {
    std::string detail;
  };
  // The child could not be started under it: the pseudo-terminal layer's text.
  struct Spawn {
    std::string detail;
  };
  struct Io {
    platform::IoError error;
  };
  struct WriterTaken {};
  struct ReaderTaken {};
  using Kind = std::variant<Open, Spawn, Io, WriterTaken, ReaderTaken>;
  Kind kind;

  std::string to_string() const;
};

}  // namespace mox::term
