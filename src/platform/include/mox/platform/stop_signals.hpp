#pragma once

#include <filesystem>

// SIGTERM and SIGINT, with which a user or a service manager asks a program
// to stop. A program that answers them blocks them first thing, before it
// starts a thread: every thread it starts inherits the block, so none is cut
// short by them, and one thread takes them with wait(). The children we start
// get an empty signal mask (process::spawn, the pty child).
namespace mox::platform::stop_signals {

// Blocks both in the calling thread, and so in every thread it starts from
// now on. One that comes while they are blocked waits for wait().
void block();

// Waits until one of them comes; gives its number. They must be blocked in
// every thread, or one may end the process instead.
int wait();

// For a program that owes nothing at a stop but the end of what it started:
// after block(), starts the thread that waits for a stop signal and then ends
// the process as the signal would have, with every process it started (and
// theirs) and the folders named by remove_at_stop. Those processes are
// stopped first and killed once this one has gone, so that none of its
// threads sees them end; the folders are removed at once, and what its
// threads made again before the end is removed after it. The thread reads
// nothing of the environment, so the program may still set variables after,
// as before its own threads start.
void end_at_stop();

// A folder that a stop removes with its contents, named before it is made
// (temporary_folder names its folders here) and forgotten once it is removed
// the usual way. Once a stop is under way, a call waits for the end.
void remove_at_stop(const std::filesystem::path& folder);
void forget_at_stop(const std::filesystem::path& folder);

}  // namespace mox::platform::stop_signals
