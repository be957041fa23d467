#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "mox/platform/fatal.hpp"

// What another program or user may leave where a reader expects a file of
// its own: the cases every reader of such places is tested against.
namespace mox::testkit {

namespace fs = std::filesystem;

enum class OutsideKind {
  Fifo,           // opening it for reading would wait for a writer for ever
  LinkToDevZero,  // endless bytes
  LinkOutside,    // a link to a file of the user's elsewhere
  OverCap,        // a regular file one byte larger than the reader's cap
  Folder,
};

struct OutsideCase {
  std::string_view name;
  OutsideKind kind;
};

inline constexpr std::array<OutsideCase, 5> kOutsideCases{{
    {"fifo", OutsideKind::Fifo},
    {"link to /dev/zero", OutsideKind::LinkToDevZero},
    {"link to a file outside", OutsideKind::LinkOutside},
    {"file over its cap", OutsideKind::OverCap},
    {"folder", OutsideKind::Folder},
}};

// Puts an entry of `kind` at `path` (its folder is made). OverCap holds
// `prefix` and then blanks up to `cap + 1` bytes, so that a text that reads
// well (blanks end JSON, TOML and notes alike) fails only for its size;
// LinkOutside points at `outside`.
inline void make_outside_entry(const fs::path& path, OutsideKind kind, std::size_t cap,
                               const fs::path& outside, std::string_view prefix = "") {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case OutsideKind::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) platform::fatal("cannot make a FIFO");
      return;
    case OutsideKind::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      return;
    case OutsideKind::LinkOutside:
      fs::create_symlink(outside, path);
      return;
    case OutsideKind::OverCap:
      std::ofstream(path, std::ios::binary)
          << prefix << std::string(cap + 1 - std::min(prefix.size(), cap), ' ');
      return;
    case OutsideKind::Folder:
      fs::create_directories(path);
      return;
  }
}

}  // namespace mox::testkit
