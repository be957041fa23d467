#pragma once

#include <chrono>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"

// The clients of the daemon's three small pipes beside its broker: the seed
// pipe's liveness probe and the clear notices of the drive and tunnel hubs.
// Each call opens its own connection, says hello as a brain, makes one
// exchange and closes the connection on every path. Nothing is retried.
namespace mox::launcher::seedmap {

// How long the probe waits for the whole answer: a hung daemon then reads as
// no daemon instead of holding the caller for ever.
inline constexpr std::chrono::milliseconds kProbeBound{1000};

// A connection to the pipe, in our own folder or `dir`, on which the hello has been sent.
[[nodiscard]] platform::IoResult<platform::local_socket::Stream> connect(
    std::string_view pipe_name,
    const platform::local_socket::SocketDir& dir = platform::local_socket::own_dir());

// Sends "ping" and succeeds when the answer's kind is exactly "pong"; another
// kind fails as invalid data "expected pong", no answer within `bound` as timed out.
[[nodiscard]] platform::IoResult<> probe(
    std::string_view pipe_name, std::chrono::milliseconds bound = kProbeBound,
    const platform::local_socket::SocketDir& dir = platform::local_socket::own_dir());

}  // namespace mox::launcher::seedmap

namespace mox::launcher::drivehub {

[[nodiscard]] platform::IoResult<platform::local_socket::Stream> connect(
    std::string_view pipe_name);

// Writes one "drive_clear" notice {owner, shell_id}; no answer is read.
[[nodiscard]] platform::IoResult<> send_clear(std::string_view pipe_name, std::string_view owner,
                                              std::string_view shell_id);

}  // namespace mox::launcher::drivehub

namespace mox::launcher::tunnelhub {

[[nodiscard]] platform::IoResult<platform::local_socket::Stream> connect(
    std::string_view pipe_name);

// Writes one "tunnel_clear" notice {owner, shell_id}; no answer is read.
[[nodiscard]] platform::IoResult<> send_clear(std::string_view pipe_name, std::string_view owner,
                                              std::string_view shell_id);

}  // namespace mox::launcher::tunnelhub
