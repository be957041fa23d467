/*
 * Turns a terminal error into one line of text: the visitor in `to_string` picks the `text_of`
 * overload for the alternative held, so a new alternative without an overload does not compile.
 */
#include "mox/term/terminal_error.hpp"

#include <fmt/format.h>

namespace mox::term {
namespace {

std::string text_of(const TerminalError::Open& e) {
  return fmt::format("failed to open a pty: {}", e.detail);
}
std::string text_of(const TerminalError::Spawn& e) {
  return fmt::format("failed to spawn a child under the pty: {}", e.detail);
}
std::string text_of(const TerminalError::Io& e) {
  return fmt::format("surface i/o failed: {}", e.error.message);
}
std::string text_of(const TerminalError::WriterTaken&) {
  return "the surface writer was already taken";
}
// The pty tests compare this text word for word.
std::string text_of(const TerminalError::ReaderTaken&) {
  return "the surface reader was already taken";
}

}  // namespace

std::string TerminalError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

}  // namespace mox::term
