/*
 * Checks that an error built from an errno value keeps the number next to a kind and a readable
 * text, and that one built by the program has no number.
 */
#include "mox/platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mox::platform {
namespace {

TEST(IoError, FromErrnoKeepsTheCodeBesideItsText) {
  const IoError plain = IoError::from_errno(ENOENT);
  EXPECT_EQ(plain.kind, IoErrorKind::NotFound);
  EXPECT_EQ(plain.message, "No such file or directory (os error 2)");
  EXPECT_EQ(plain.os_errno, ENOENT);

  // The context goes in front of the system's text and changes neither kind nor code.
  const IoError with_context = IoError::from_errno(EACCES, "open");
  EXPECT_EQ(with_context.kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(with_context.message, "open: Permission denied (os error 13)");
  EXPECT_EQ(with_context.os_errno, EACCES);
}

TEST(IoError, MadeInsideTheProgramItHasNoCode) {
  auto failed = io_fail(IoErrorKind::InvalidData, "bad bytes");
  EXPECT_EQ(failed.error().message, "bad bytes");
  EXPECT_EQ(failed.error().os_errno, std::nullopt);
}

}  // namespace
}  // namespace mox::platform
