/*
 * Checks what the pairing errors and the attach intent look like from outside. A PairError is read
 * three ways, as text, as a class name and as an optional retry delay, and an AttachIntent is read
 * from JSON and written back to it.
 */
#include "mox/wire/net_types.hpp"

#include <gtest/gtest.h>

#include "mox/record/record.hpp"

namespace mox::wire::net {
namespace {

TEST(PairError, TextsClassesAndRetry) {
  struct Row {
    PairError error;
    std::string_view text, class_name;
    std::optional<std::uint64_t> retry;
  };
  // Both Busy rows share the class "rate-limited", but only the one holding 30 names a delay in
  // its text and returns it; the other rows expect an empty retry.
  const Row rows[] = {
      {PairError{PairError::NoSeedHolder{"none answered"}},
       "no seed-holder found: none answered",
       "no-seed-holder",
       {}},
      {PairError{PairError::WrongCode{}},
       "pairing confirmation failed (wrong code?)",
       "wrong-code",
       {}},
      {PairError{PairError::Busy{std::nullopt}},
       "responder busy with another ceremony",
       "rate-limited",
       {}},
      {PairError{PairError::Busy{30}}, "rate-limited \u2014 retry in 30s", "rate-limited", 30},
      {PairError{PairError::UnknownSubnet{"home"}},
       "responder holds no subnet 'home'",
       "unknown-subnet",
       {}},
      {PairError{PairError::ClockSkew{}},
       "TOTP step rejected \u2014 check this machine's clock",
       "clock-skew",
       {}},
      {PairError{PairError::Other{"boom"}}, "boom", "other", {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.text);
    EXPECT_EQ(row.error.class_name(), row.class_name);
    EXPECT_EQ(row.error.retry_after_secs(), row.retry);
  }
}

TEST(AttachIntent, WireForms) {
  namespace json = record::json;
  EXPECT_EQ(record::read<AttachIntent>(json::Value("take")), AttachIntent::Take);
  // An object with the variant as its one key and null as its value reads like the plain string,
  // which is the form written.
  EXPECT_EQ(record::read<AttachIntent>(json::parse(R"({"viewer":null})").value()),
            AttachIntent::Viewer);
  EXPECT_EQ(record::to_json(AttachIntent::Control), json::Value("control"));
  EXPECT_EQ(record::read<AttachIntent>(json::Value("Take")).error().message,
            "unknown variant `Take`, expected one of `viewer`, `control`, `take`");
}

}  // namespace
}  // namespace mox::wire::net
