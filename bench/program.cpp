/*
 * Sets up the process rules and stop signals for a benchmark and parses its small command line.
 * Both parsers hand an argument they don't know to not_an_option, which ends the program, so they
 * return only for a command line that is valid.
 */
#include "program.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "mox/platform/process_rules.hpp"
#include "mox/platform/stop_signals.hpp"

namespace mox::bench {

void start_program() {
  platform::process_rules::install();
  platform::stop_signals::block();
  platform::stop_signals::end_at_stop();
}

void refuse(std::string_view program, std::string_view problem, std::string_view usage) {
  fmt::print(stderr, "{}: {}\n{}", program, problem, usage);
  std::exit(64);
}

void not_an_option(std::string_view program, std::string_view arg, std::string_view usage) {
  if (arg == "--help") {
    fmt::print("{}", usage);
    std::exit(0);
  }
  refuse(program, fmt::format("unknown argument \"{}\"", arg), usage);
}

bool smoke_only(std::string_view program, int argc, char** argv) {
  bool smoke = false;
  // Repeating "--smoke" changes nothing, while "--smoke --help" still prints the usage and exits
  // with 0.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--smoke")
      smoke = true;
    else
      not_an_option(program, argv[i], fmt::format("usage: {} [--smoke]\n", program));
  }
  return smoke;
}

void no_options(std::string_view program, int argc, char** argv) {
  if (argc > 1) not_an_option(program, argv[1], fmt::format("usage: {}\n", program));
}

}  // namespace mox::bench
