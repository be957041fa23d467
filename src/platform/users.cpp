/*
 * Looks up accounts and their groups through the C library.
 */
#include "mox/platform/users.hpp"

#include <grp.h>
#include <pwd.h>

#include <cstddef>

namespace mox::platform::users {

std::optional<UserEntry> user_entry(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is reported as success with a null result, hence both tests; a failed lookup
  // gives nullopt as well.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return UserEntry{entry.pw_name, entry.pw_dir, entry.pw_shell, entry.pw_gid};
}

std::vector<gid_t> login_groups(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(64);
  for (;;) {
    // Passed in as the capacity and overwritten with the group count, so it is set afresh on each
    // try. If 64 places are too few and 100 are reported, the next try has 100; without a larger
    // count it has 128.
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Too few places: the count is how many it needs, where the library says.
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                  : 2 * groups.size());
  }
}

}  // namespace mox::platform::users
