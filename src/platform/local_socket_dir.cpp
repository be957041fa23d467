#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/users.hpp"

namespace mox::platform::local_socket {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> refuse_dir(const fs::path& dir, std::string_view why) {
  return io_fail(IoErrorKind::PermissionDenied,
                 fmt::format("refusing socket folder {}: {}", debug_quote(dir.native()), why));
}

// Why `dir` could not be made, `err` being the errno of its mkdir: what is
// wrong above it is named, for a folder that comes from the user's settings.
std::unexpected<IoError> cannot_make(const fs::path& dir, int err) {
  const std::string folder = debug_quote(dir.native());
  const std::string parent = debug_quote(dir.parent_path().native());
  std::string message;
  if (err == ENOENT)
    message = fmt::format("socket folder {}: parent {} does not exist", folder, parent);
  else if (err == ENOTDIR)
    message = fmt::format("socket folder {}: parent {} is not a folder", folder, parent);
  else
    return std::unexpected(IoError::from_errno(err, fmt::format("socket folder {}", folder)));
  return std::unexpected(IoError{kind_of_errno(err), std::move(message), err});
}

// Whether `uid` is a member of `group`, by its entry in the user database: a
// user without one is a member of none.
bool in_group(uid_t uid, gid_t group) {
  const auto entry = users::user_entry(uid);
  if (!entry) return false;
  const std::vector<gid_t> groups = users::login_groups(entry->name, entry->gid);
  return std::ranges::find(groups, group) != groups.end();
}

// Why a mkdir of `uid`'s in `parent`, whose status is `st`, would fail, as
// its errno; none when it would not. For us the kernel judges, so that root
// passes as its mkdir would; for another user (the daemon's of a de-elevated
// start) the parent's mode bits for that user do.
std::optional<int> mkdir_refusal(const fs::path& parent, const struct stat& st, uid_t uid) {
  if (uid == ::geteuid()) {
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return std::nullopt;
  }
  if (uid == 0) return std::nullopt;
  mode_t needed = S_IWOTH | S_IXOTH;
  if (st.st_uid == uid)
    needed = S_IWUSR | S_IXUSR;
  else if (in_group(uid, st.st_gid))
    needed = S_IWGRP | S_IXGRP;
  if ((st.st_mode & needed) != needed) return EACCES;
  return std::nullopt;
}

}  // namespace

fs::path default_dir() {
  if (auto runtime = env::get("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return fs::path(*runtime) / "mox";
  return fs::path(fmt::format("/tmp/mox-{}", ::geteuid()));
}

SocketDir own_dir() { return {default_dir(), ::geteuid()}; }

std::optional<fs::path> user_runtime_dir(uid_t uid, const fs::path& runs) {
  fs::path dir = runs / std::to_string(uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
    return std::nullopt;
  return dir;
}

SocketDir user_dir(uid_t uid) {
  if (auto runtime = user_runtime_dir(uid)) return {*runtime / "mox", uid};
  return {fs::path(fmt::format("/tmp/mox-{}", uid)), uid};
}

IoResult<> check_private_dir(const fs::path& dir) { return check_private_dir(dir, ::geteuid()); }

IoResult<> check_private_dir(const fs::path& dir, uid_t owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return refuse_dir(dir, "not a folder");
  if (st.st_uid != owner) return refuse_dir(dir, fmt::format("owned by uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0)
    return refuse_dir(dir, fmt::format("open to others (mode {:o})", st.st_mode & 07777));
  return {};
}

IoResult<> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder must be usable by us.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::last_os_error());
  } else if (errno != EEXIST) {
    return cannot_make(dir, errno);
  }
  return check_private_dir(dir);
}

IoResult<> check_usable_dir(const SocketDir& dir) {
  struct stat st {};
  if (::lstat(dir.path.c_str(), &st) == 0) return check_private_dir(dir.path, dir.owner);
  if (errno != ENOENT) return cannot_make(dir.path, errno);
  const fs::path parent = dir.path.parent_path();
  if (::stat(parent.c_str(), &st) != 0) return cannot_make(dir.path, errno);
  if (!S_ISDIR(st.st_mode)) return cannot_make(dir.path, ENOTDIR);
  if (auto refused = mkdir_refusal(parent, st, dir.owner)) return cannot_make(dir.path, *refused);
  return {};
}

IoResult<fs::path> socket_path(std::string_view name, const fs::path& dir) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("invalid socket name {}", debug_quote(name)));
  fs::path path = dir / fs::path(std::string(name));
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("socket path too long: {}", debug_quote(path.native())));
  return path;
}

}  // namespace mox::platform::local_socket
