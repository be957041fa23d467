/*
 * Joins text and newline first so both go out in one write_all call; its failure is ignored.
 */
#include "diagnostic_line.hpp"

#include <unistd.h>

#include <string>

#include "mox/platform/fd_io.hpp"

namespace mox::launcher {

void print_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::fd_io::write_all(STDERR_FILENO, platform::fd_io::bytes_of(text));
}

}  // namespace mox::launcher
