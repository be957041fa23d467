#include "mox/term/terminal_error.hpp"

#include <fmt/format.h>

namespace mox::term {

std::string TerminalError::to_string() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("failed to open a pty: {}", detail);
    case Kind::Spawn:
      return fmt::format("failed to spawn a child under the pty: {}", detail);
    case Kind::Io:
      return fmt::format("surface i/o failed: {}", detail);
    case Kind::WriterTaken:
      return "the surface writer was already taken";
    case Kind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return {};
}

}  // namespace mox::term
