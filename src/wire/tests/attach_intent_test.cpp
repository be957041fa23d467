/*
 * Fixes the JSON forms of AttachIntent: which texts are read, the exact error for those refused,
 * and what is written. The first two tests run tables of JSON text through record::read and print
 * the row's text on failure; the last covers writing and the default inside a subscribe request.
 */
#include <gtest/gtest.h>

#include "mox/record/record.hpp"
#include "mox/wire/msg_subscribe.hpp"
#include "mox/wire/net_types.hpp"

// The attach intent lives with the broker protocol, which carries it; these
// are its texts as the peer network fixes them.
namespace mox::wire::net {
namespace {

// Each variant reads as a plain string; the last two rows show the same variants as a single-key
// map whose value is null.
TEST(AttachIntent, ReadsTheThreeTextsAndTheirUnitForm) {
  struct Row {
    std::string_view text;
    AttachIntent intent;
  };
  const Row rows[] = {
      {R"("viewer")", AttachIntent::Viewer},
      {R"("control")", AttachIntent::Control},
      {R"("take")", AttachIntent::Take},
      {R"({"take":null})", AttachIntent::Take},
      {R"({"viewer":null})", AttachIntent::Viewer},
  };
  for (const auto& row : rows) {
    auto read = record::read<AttachIntent>(record::json::parse(row.text).value());
    ASSERT_TRUE(read) << row.text;
    EXPECT_EQ(*read, row.intent) << row.text;
  }
}

// Whole messages are compared, so a change of wording fails here too. Names are case-sensitive,
// and {"take":null,"viewer":null} is refused for its two keys although both names are valid.
TEST(AttachIntent, RefusesEverythingElse) {
  struct Row {
    std::string_view text, error;
  };
  const Row rows[] = {
      {R"("Viewer")", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"("")", "unknown variant ``, expected one of `viewer`, `control`, `take`"},
      {R"({"take":1})", "invalid type: integer `1`, expected unit"},
      {R"({"take":null,"viewer":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Take":null})", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& row : rows) {
    auto read = record::read<AttachIntent>(record::json::parse(row.text).value());
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().message, row.error) << row.text;
  }
}

TEST(AttachIntent, WritesPlainStringsAndDefaultsToControl) {
  EXPECT_EQ(record::to_json(AttachIntent::Viewer), record::json::Value("viewer"));
  EXPECT_EQ(record::to_json(AttachIntent::Control), record::json::Value("control"));
  EXPECT_EQ(record::to_json(AttachIntent::Take), record::json::Value("take"));
  // The request leaves the intent out, so the value checked below is the default.
  auto req = record::from_text<msg::SubscribeReq>(R"({"session_id":1,"from_seq":0})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->intent, AttachIntent::Control);
}

}  // namespace
}  // namespace mox::wire::net
