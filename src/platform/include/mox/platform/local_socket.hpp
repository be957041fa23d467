#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/unique_fd.hpp"

// Named local stream sockets: a name NAME lives at DIR/NAME, in a folder that
// only this user can enter. Everything here blocks.
namespace mox::platform::local_socket {

// $XDG_RUNTIME_DIR/mox when XDG_RUNTIME_DIR is set and not empty, else /tmp/mox-<euid>.
std::filesystem::path default_dir();

// A folder of sockets and the user it must belong to.
struct SocketDir {
  std::filesystem::path path;
  uid_t owner;
};

// default_dir(), ours.
SocketDir own_dir();
// <runs>/<uid> when it is a real folder that belongs to `uid`: the runtime
// folder a login of that user gets.
std::optional<std::filesystem::path> user_runtime_dir(
    uid_t uid, const std::filesystem::path& runs = "/run/user");
// Where the listeners of `uid` started with that runtime folder are: in its
// "mox" folder, else in /tmp/mox-<uid>.
SocketDir user_dir(uid_t uid);

// Accepts `dir` only when it is a real folder (not a link) owned by `owner`
// (by default our effective uid) with no group or other permission bits.
[[nodiscard]] IoResult<> check_private_dir(const std::filesystem::path& dir);
[[nodiscard]] IoResult<> check_private_dir(const std::filesystem::path& dir, uid_t owner);
// Creates `dir` with mode 0700 when it is missing, then checks it as above.
// A folder that cannot be made is named, with what is wrong above it ("parent
// ... does not exist").
[[nodiscard]] IoResult<> ensure_private_dir(const std::filesystem::path& dir);
// Whether a listener of `dir.owner` could bind in `dir`, without making it:
// the folder passes the checks above, or is missing below a folder where
// `dir.owner` may make it. Fails as ensure_private_dir would; for a caller
// that starts a listener elsewhere and would otherwise learn of its failure
// only by waiting.
[[nodiscard]] IoResult<> check_usable_dir(const SocketDir& dir);

// DIR/NAME; names that are empty, ".", "..", hold '/' or NUL, or make a path
// too long for a socket address are refused.
[[nodiscard]] IoResult<std::filesystem::path> socket_path(std::string_view name,
                                                          const std::filesystem::path& dir);

// The halves and the stream transfer through fd_io: blocking, carrying on
// after short transfers, a closed peer an error rather than a signal.
class ReadHalf {
 public:
  int fd() const { return fd_->get(); }
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer) const {
    return fd_io::read_some(fd_->get(), buffer);
  }
  [[nodiscard]] IoResult<> read_exact(std::span<std::byte> buffer) const {
    return fd_io::read_exact(fd_->get(), buffer);
  }

 private:
  friend class Stream;
  explicit ReadHalf(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const UniqueFd> fd_;
};

class WriteHalf {
 public:
  int fd() const { return fd_->get(); }
  [[nodiscard]] IoResult<> write_all(std::span<const std::byte> data) const {
    return fd_io::write_all(fd_->get(), data);
  }

 private:
  friend class Stream;
  explicit WriteHalf(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const UniqueFd> fd_;
};

// One connected duplex stream. Its halves share the descriptor, which closes
// when the last of them is dropped.
class Stream {
 public:
  explicit Stream(UniqueFd fd) : fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

  int fd() const { return fd_->get(); }
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer) const {
    return fd_io::read_some(fd(), buffer);
  }
  [[nodiscard]] IoResult<> read_exact(std::span<std::byte> buffer) const {
    return fd_io::read_exact(fd(), buffer);
  }
  [[nodiscard]] IoResult<> write_all(std::span<const std::byte> data) const {
    return fd_io::write_all(fd(), data);
  }

  std::pair<ReadHalf, WriteHalf> split() && { return {ReadHalf(fd_), WriteHalf(std::move(fd_))}; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// The one server of a name. It holds DIR/NAME.lock locked for its whole life,
// so a second listener of the name fails, and removes both files when dropped.
class Listener {
 public:
  // Fails with AddrInUse while another listener, in any process, serves the name.
  [[nodiscard]] static IoResult<Listener> bind(std::string_view name,
                                               const std::filesystem::path& dir = default_dir());

  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Waits for the next peer running under our effective uid or as root (which
  // can reach every process of ours anyway); peers of other users are closed
  // without a word.
  [[nodiscard]] IoResult<Stream> accept() const;
  // The same without waiting: none when no peer waits now. For a loop that is
  // the listener's one acceptor, woken by a wait on fd().
  [[nodiscard]] IoResult<std::optional<Stream>> accept_now() const;
  // Wakes an accept that waits, and every later one fails at once; the name
  // stays held until the listener is dropped.
  void shutdown() const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return socket_.get(); }

 private:
  Listener(std::filesystem::path path, UniqueFd socket, UniqueFd lock)
      : path_(std::move(path)), socket_(std::move(socket)), lock_(std::move(lock)) {}
  void close();

  std::filesystem::path path_;
  UniqueFd socket_;
  UniqueFd lock_;
};

// Whether an accept loop goes on after this error of an accept: descriptors
// or memory were short for now, or one peer gave up on its connection. Any
// other error, and every accept of a listener that was shut down, ends it.
bool accept_error_passes(const IoError& error);
// How long an accept loop waits after an error that passes before it accepts
// again: a full descriptor table is not tried in a busy loop, and a descriptor
// given back is used within a tenth of a second.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// Connects to the listener of a name; fails at once with NotFound (the
// file-not-found error) when nobody serves it.
[[nodiscard]] IoResult<Stream> connect(std::string_view name,
                                       const std::filesystem::path& dir = default_dir());
// The same in a folder that belongs to `dir.owner`: root reaches another
// user's listeners this way.
[[nodiscard]] IoResult<Stream> connect(std::string_view name, const SocketDir& dir);

}  // namespace mox::platform::local_socket
