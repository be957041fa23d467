#include "mox/platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/file_lock.hpp"

namespace mox::platform::local_socket {

namespace fs = std::filesystem;

namespace {

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // socket_path has checked that the path and its NUL fit.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

[[nodiscard]] IoResult<UniqueFd> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

fs::path lock_path_of(const fs::path& socket) {
  fs::path lock = socket;
  lock += ".lock";
  return lock;
}

// Whether `fd` is the file at `path` still: a listener that ends removes its
// lock file, so one opened before it went is not the name's lock any more.
bool still_at(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the name's lock without waiting; held, it makes us the name's one listener.
[[nodiscard]] IoResult<UniqueFd> lock_name(const fs::path& socket) {
  const fs::path lock_path = lock_path_of(socket);
  for (;;) {
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(IoError::last_os_error());
    auto locked = file_lock::try_lock_exclusive(lock.get());
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::unexpected(IoError::from_errno(EADDRINUSE));
    if (still_at(lock.get(), lock_path)) return lock;
  }
}

// A connect cut short by a signal goes on in the background; wait for its outcome.
int finish_interrupted_connect(int fd) {
  if (auto ready = fd_io::wait_writable(fd); !ready) return ready.error().os_errno.value_or(EIO);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Root is let in too: it can reach every process of ours anyway, and it is
// how an elevated launcher reaches the daemon it started as its desktop user.
bool peer_may_connect(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

// The next peer in the listener's queue; none when its user may not connect
// (it is closed), when it gave up, or when the accept was interrupted.
[[nodiscard]] IoResult<std::optional<Stream>> take_peer(int socket) {
  UniqueFd peer(::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) {
    if (errno == EINTR || errno == ECONNABORTED) return std::nullopt;
    return std::unexpected(IoError::last_os_error());
  }
  if (!peer_may_connect(peer.get())) return std::nullopt;
  return Stream(std::move(peer));
}

}  // namespace

IoResult<Listener> Listener::bind(std::string_view name, const fs::path& dir) {
  auto path = socket_path(name, dir);
  if (!path) return std::unexpected(path.error());
  if (auto ready = ensure_private_dir(dir); !ready) return std::unexpected(ready.error());
  auto lock = lock_name(*path);
  if (!lock) return std::unexpected(lock.error());
  // Held from here on, so that a bind that fails below leaves no lock file.
  Listener listener(std::move(*path), UniqueFd(), std::move(*lock));

  // Under the lock, a socket file that is still there was left by a listener
  // that died without cleaning up.
  if (::unlink(listener.path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::last_os_error());

  auto socket = new_socket();
  if (!socket) return std::unexpected(socket.error());
  // The file that bind makes takes the socket's own mode, less the umask: set
  // before, it is never open to others, not even for a moment.
  if (::fchmod(socket->get(), 0600) != 0) return std::unexpected(IoError::last_os_error());
  const sockaddr_un address = address_of(listener.path_);
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(IoError::last_os_error());
  listener.socket_ = std::move(*socket);
  if (::listen(listener.socket_.get(), SOMAXCONN) != 0)
    return std::unexpected(IoError::last_os_error());
  return listener;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    socket_ = std::move(other.socket_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  // The files go while the lock is still held, so neither can ever be the file
  // of a listener that binds the name after us: one that opened the lock file
  // before it went finds, once it holds the lock, that it is not there any more.
  if (lock_) {
    if (socket_) ::unlink(path_.c_str());
    ::unlink(lock_path_of(path_).c_str());
  }
  socket_.reset();
  lock_.reset();
}

IoResult<Stream> Listener::accept() const {
  for (;;) {
    auto peer = take_peer(socket_.get());
    if (!peer) return std::unexpected(std::move(peer.error()));
    if (*peer) return std::move(**peer);
  }
}

IoResult<std::optional<Stream>> Listener::accept_now() const {
  for (;;) {
    // The one acceptor finds a connection that was waiting still there.
    auto waiting = fd_io::wait_readable(socket_.get(), std::chrono::nanoseconds::zero());
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    if (!*waiting) return std::nullopt;
    auto peer = take_peer(socket_.get());
    if (!peer || *peer) return peer;
  }
}

void Listener::shutdown() const { ::shutdown(socket_.get(), SHUT_RDWR); }

bool accept_error_passes(const IoError& error) {
  switch (error.os_errno.value_or(0)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

IoResult<Stream> connect(std::string_view name, const fs::path& dir) {
  return connect(name, SocketDir{dir, ::geteuid()});
}

IoResult<Stream> connect(std::string_view name, const SocketDir& dir) {
  auto path = socket_path(name, dir.path);
  if (!path) return std::unexpected(path.error());
  if (auto checked = check_private_dir(dir.path, dir.owner); !checked)
    return std::unexpected(checked.error());
  auto socket = new_socket();
  if (!socket) return std::unexpected(socket.error());

  const sockaddr_un address = address_of(*path);
  int error = 0;
  if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = (errno == EINTR) ? finish_interrupted_connect(socket->get()) : errno;
  }
  // No socket, or a socket file nobody listens on: nobody serves the name.
  if (error == ENOENT || error == ECONNREFUSED) return std::unexpected(IoError::from_errno(ENOENT));
  if (error != 0) return std::unexpected(IoError::from_errno(error));
  return Stream(std::move(*socket));
}

}  // namespace mox::platform::local_socket
