#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The user database: what the launch under another user's identity and the
// checks made for that user read of it.
namespace mox::platform::users {

// A user's entry, copied out of the reentrant lookup.
struct UserEntry {
  std::string name;
  std::string home;
  std::string shell;
  gid_t gid = 0;
};

// None when the user has no entry.
std::optional<UserEntry> user_entry(uid_t uid);

// The groups a login of the user named `name` gets, `gid` among them.
std::vector<gid_t> login_groups(const std::string& name, gid_t gid);

}  // namespace mox::platform::users
