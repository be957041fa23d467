#pragma once

#include <string_view>

// What every benchmark's main does with its start and its command line.
namespace mox::bench {

// First thing in main, before a thread starts: the process rules, and a stop
// signal (SIGTERM, SIGINT) ends the run as the signal would, with the
// processes it started and its temporary folders.
void start_program();

// Ends the program, before it made anything: "PROGRAM: PROBLEM" and the usage
// on standard error, status 64. `usage` is the whole line, "usage: ..." and
// its end.
[[noreturn]] void refuse(std::string_view program, std::string_view problem,
                         std::string_view usage);

// For an argument that no option of the program takes: "--help" gets the
// usage on standard output and status 0; anything else is refused.
[[noreturn]] void not_an_option(std::string_view program, std::string_view arg,
                                std::string_view usage);

// The command line of a benchmark whose one option is "--smoke": whether it
// was given.
bool smoke_only(std::string_view program, int argc, char** argv);
// The command line of a benchmark that takes no option.
void no_options(std::string_view program, int argc, char** argv);

}  // namespace mox::bench
