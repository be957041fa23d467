#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "db_test_support.hpp"

// A private home folder for the identity record tests, set as MOX_HOME for
// the test's lifetime.
namespace mox::store::identity_test_support {

namespace fs = std::filesystem;
using db_test_support::read_file;
using db_test_support::TempDir;
using db_test_support::write_file;

class TempHome {
 public:
  TempHome() : home_("MOX_HOME", dir_.path().string()) {}
  const fs::path& path() const { return dir_.path(); }
  fs::path identity() const { return dir_.path() / "identity"; }

 private:
  TempDir dir_;
  db_test_support::ScopedEnv home_;
};

// The permission bits of a file or folder.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace mox::store::identity_test_support
