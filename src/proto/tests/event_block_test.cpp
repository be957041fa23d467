/*
 * Fixes the exact bytes of rendered events, then the escaping rules on their own.
 */
#include "mox/proto/event_block.hpp"

#include <gtest/gtest.h>

namespace mox::proto::event_block {
namespace {

TEST(EventBlock, RendersTheExampleByteForByte) {
  EXPECT_EQ(render_event("notify", {{"from", "a"}, {"subnet", "s"}}, "x < y\r\nz"),
            R"(<EVENT type="notify" from="a" subnet="s">x &lt; y<br>z</EVENT>)");
  EXPECT_EQ(render_event("shell_close", {}, ""), R"(<EVENT type="shell_close"></EVENT>)");
}

TEST(EventBlock, Escaping) {
  EXPECT_EQ(render_event("a\"&<>'", {{"from", "q\"&<b>'"}}, "it's"),
            R"(<EVENT type="a&quot;&amp;&lt;&gt;'" from="q&quot;&amp;&lt;b&gt;'">it's</EVENT>)");
  // Input that already looks like an entity is escaped again, so a reader that decodes once gets
  // the original text back.
  EXPECT_EQ(escape_body("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_body("a\rb\nc\r\nd"), "a<br>b<br>c<br>d");
  // LF then CR is not a pair, so it counts as two breaks.
  EXPECT_EQ(escape_body("\n\r"), "<br><br>");
  // Attribute escaping leaves line breaks alone; only the body turns them into <br>.
  EXPECT_EQ(escape_attr("line\nbreak"), "line\nbreak");
}

}  // namespace
}  // namespace mox::proto::event_block
