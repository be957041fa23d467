#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "db_test_support.hpp"
#include "mox/testkit/temp_home.hpp"

// What the identity record tests share: a private home folder and a look at
// the files' permissions.
namespace mox::store::identity_test_support {

namespace fs = std::filesystem;
using db_test_support::read_file;
using db_test_support::TempDir;
using db_test_support::write_file;
using testkit::TempHome;

// The permission bits of a file or folder.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace mox::store::identity_test_support
