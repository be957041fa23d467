/*
 * Checks the pure text steps behind history, echo and psyche with tables of input and expected
 * output, and one that writes to a perch's digest log. Between them they fix how white space is
 * treated: split_lines, commune_body and revival_prompt trim only the end and keep indentation,
 * while summarize collapses it throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echo_steps.hpp"
#include "live_test_support.hpp"
#include "mox/live/echo.hpp"
#include "mox/live/history.hpp"
#include "mox/live/psyche.hpp"
#include "mox/record/json.hpp"
#include "psyche_steps.hpp"

namespace mox::live {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLinesTest, LinesWithoutTrailingWhiteSpaceAndWithoutEmptyOnes) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // Only a line feed ends a line. The "\r" of "\r\n" goes as trailing white space, but one in the
  // middle stays. The no-break and ideographic spaces count as white space too.
  const Case cases[] = {
      {"a\n\nb  \r\nc", {"a", "b", "c"}},
      {"", {}},
      {"\n \r\n\t\n", {}},
      {"  indented\n", {"  indented"}},
      {"one\rtwo\n", {"one\rtwo"}},
      {"last without end", {"last without end"}},
      {"x\u00a0\u3000\ny", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(history::split_lines(c.text), c.lines) << c.text;
}

TEST(SummarizeTest, WhiteSpaceCollapsedAndCutAbove200Characters) {
  const std::string exactly(200, 'x');
  const std::string wide(201, 'y');
  // Each of these characters takes three bytes in UTF-8. The 250 make 750 bytes and the cut keeps
  // 600 of them, so a limit counted in bytes would show here at once.
  std::string cjk;
  for (int i = 0; i < 250; ++i) cjk += "\u6f22";
  std::string cjk_cut;
  for (int i = 0; i < 200; ++i) cjk_cut += "\u6f22";
  struct Case {
    std::string text;
    std::string summary;
  };
  // At 200 characters the text stays as it is. At 201 it is cut to 200 and the ellipsis is added
  // on top, so a summary can be 201 long.
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"  line one\n\nline   two \r\n", "line one line two"},
      {exactly, exactly},
      {wide, std::string(200, 'y') + "\u2026"},
      {cjk, cjk_cut + "\u2026"},
      // The blank counts as a character, and the cut may leave one at the end.
      {std::string(199, 'a') + "\n\n" + std::string(5, 'b'), std::string(199, 'a') + " \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(echo::summarize(c.text), c.summary) << c.text;
}

TEST(CommuneBodyTest, SourceLineThenOutputWithoutTrailingWhiteSpace) {
  EXPECT_EQ(echo::commune_body("echo-commune", "first\nsecond\n\n  \n"),
            "Source: echo-commune\nfirst\nsecond\n");
  // The output's line end is written even when the output is empty, which leaves a blank second
  // line.
  EXPECT_EQ(echo::commune_body("echo-commune", ""), "Source: echo-commune\n\n");
  EXPECT_EQ(echo::commune_body("echo-commune", "  kept"), "Source: echo-commune\n  kept\n");
}

TEST(EchoMirrorTest, OneDigestLineWithTheSummary) {
  testkit::TempHome home;
  echo::echo_mirror(home, "scout", "echo_mirror", "two\nlines\n");
  // An empty text still gets its own line, appended after the first.
  echo::echo_mirror(home, "scout", "echo_mirror", "");
  const std::string log = test_support::read_file(home.perch_dir("scout") / "digest.log");
  const auto first_end = log.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  auto first = record::json::parse(log.substr(0, first_end));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("context_kind").get<std::string>(), "echo_mirror");
  EXPECT_EQ(first->at("body").get<std::string>(), "two lines");
  EXPECT_TRUE(log.substr(first_end + 1).starts_with(R"({"context_kind":"echo_mirror","body":"",)"))
      << log;
}

TEST(RevivalPromptTest, TimeAndEventLines) {
  struct Case {
    std::optional<std::string_view> event;
    std::string prompt;
  };
  const std::string head = "PSYCHE REVIVAL\ntime: epoch-ms:1700\n";
  // A missing, an empty and a blank event all give the same "(none)" line. Otherwise the event
  // starts on a line of its own and ends in exactly one line end.
  const Case cases[] = {
      {std::nullopt, head + "incoming event: (none)\n"},
      {"", head + "incoming event: (none)\n"},
      {"  \n\t \n", head + "incoming event: (none)\n"},
      {"pulse", head + "incoming event:\npulse\n"},
      {"  word \n", head + "incoming event:\n  word\n"},
      {"line one\nline two", head + "incoming event:\nline one\nline two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(psyche::revival_prompt("epoch-ms:1700", c.event), c.prompt);
}

}  // namespace
}  // namespace mox::live
