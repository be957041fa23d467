/*
 * Covers extraction of one tagged section, then the split of a note into live and project context.
 */
#include "mox/proto/note_sections.hpp"

#include <gtest/gtest.h>

namespace mox::proto::note_sections {
namespace {

TEST(TaggedSections, ExtractAndSplit) {
  EXPECT_EQ(extract_tagged("pre<t>  body \n</t>post", "t"), "body");
  // An empty section is present but empty, which differs from the nullopt of a missing one.
  EXPECT_EQ(extract_tagged("<t></t>", "t"), "");
  // The match ends at the first closing tag, so nesting is not followed.
  EXPECT_EQ(extract_tagged("<t>a<t>b</t>c</t>", "t"), "a<t>b");
  EXPECT_EQ(extract_tagged("</t><t>x", "t"), std::nullopt);
  EXPECT_EQ(extract_tagged("no tags", "t"), std::nullopt);
  // Unicode white space is trimmed too.
  EXPECT_EQ(extract_tagged("<t>\u3000x\u00a0</t>", "t"), "x");

  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(split_context("  plain note \n"), (Split{"plain note", std::nullopt}));
  // One complete section is enough to turn off the fallback, so the live half is nullopt.
  EXPECT_EQ(split_context("<project-context> p </project-context>"), (Split{std::nullopt, "p"}));
  // An unclosed tag does not count as a section, so the whole note, tag included, becomes live
  // context.
  EXPECT_EQ(split_context(" <live-context>open only \n"),
            (Split{"<live-context>open only", std::nullopt}));
  EXPECT_EQ(split_context("<live-context>l</live-context><project-context>p</project-context>"),
            (Split{"l", "p"}));
}

}  // namespace
}  // namespace mox::proto::note_sections
