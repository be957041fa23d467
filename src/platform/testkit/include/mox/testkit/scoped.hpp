#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/temporary_folder.hpp"

// What many tests and the bench need around them: a private folder that goes
// away (at a stop signal too, in a program that ends at one), a variable or a
// umask that is put back, and a folder of pipes of their own.
namespace mox::testkit {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "mox-test") {
    auto made = platform::temporary_folder::make(prefix);
    if (!made) platform::fatal("cannot make a temporary folder: " + made.error().message);
    path_ = std::move(*made);
  }
  ~TempDir() { platform::temporary_folder::remove(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with none, removes) a variable for the life of the object, for
// the tests of what reads the environment. Tests set variables before they
// start threads, as the process rules require.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::env::get(name_)) {
    assign(value);
  }
  ~ScopedEnv() { assign(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void assign(const std::optional<std::string>& value) {
    if (value)
      platform::env::set(name_, *value);
    else
      platform::env::unset(name_);
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Sets the process's umask for the life of the object, for the tests of the
// modes of what we create. Like the environment, set before threads start.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The local sockets of this process, and of the children it starts, in a
// temporary folder of its own, gone with the object: a run leaves the user's
// folder of pipes as it found it, even for the brokers it kills. A test
// program that a test starts again (a death test's child, a helper process)
// keeps its parent's folder, since it may be killed before it could remove
// one of its own. Made before threads start.
class PipeFolder {
 public:
  PipeFolder() {
    if (inherited()) return;
    runtime_.emplace(kPrefix);
    named_.emplace("XDG_RUNTIME_DIR", runtime_->path().string());
  }

 private:
  static constexpr std::string_view kPrefix = "mox-pipes";

  static bool inherited() {
    const auto runtime = platform::env::get("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    const fs::path path(*runtime);
    return path.parent_path() == fs::temp_directory_path() &&
           path.filename().native().starts_with(std::string(kPrefix) + "-");
  }

  std::optional<TempDir> runtime_;
  std::optional<ScopedEnv> named_;
};

}  // namespace mox::testkit
