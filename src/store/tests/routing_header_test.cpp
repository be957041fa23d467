/*
 * Tests the one-line HTML comment that carries routing data at the head of a text. render writes
 * its tokens in a fixed order, parse reads a single line, and parse_text hands over just the first
 * line of a longer text. Source and time are required, node and vector clock optional. Unknown
 * tokens and bad clock items are skipped, but a bad source or time rejects the header.
 */
#include "mox/store/routing_header.hpp"

#include <gtest/gtest.h>

namespace mox::store::history {
namespace {

// By default there is no node and the clock is empty, and then neither token is written.
RoutingHeader header(RoutingSource source, std::uint64_t ms,
                     std::optional<std::string> node = std::nullopt,
                     VectorClock::Entries clock = {}) {
  return RoutingHeader{source, ms, std::move(node), VectorClock(std::move(clock))};
}

TEST(RoutingHeader, RendersTokensInOrderWithSortedClock) {
  EXPECT_EQ(header(RoutingSource::Direct, 1700).render(),
            "<!-- mox:source=direct mox:routed_at_ms=1700 -->");
  // The clock is given with east first, but its entries come out sorted by name.
  EXPECT_EQ(header(RoutingSource::Llm, 1700, "east", {{"east", 3}, {"a", 1}}).render(),
            "<!-- mox:source=llm mox:routed_at_ms=1700 mox:node=east mox:vector=a:1,east:3 -->");
  // An empty node is not the same as none: it still writes its token, with nothing after the
  // equals sign.
  EXPECT_EQ(header(RoutingSource::Direct, 0, "").render(),
            "<!-- mox:source=direct mox:routed_at_ms=0 mox:node= -->");
}

TEST(RoutingHeader, RoundTrips) {
  // The largest 64-bit time, a counter of zero and a non-ASCII name all have to survive, and an
  // empty node must come back as empty and not as absent.
  const RoutingHeader cases[] = {
      header(RoutingSource::Direct, 1700),
      header(RoutingSource::Llm, UINT64_MAX, "east",
             {{"east", 3}, {"a", 1}, {"\xC3\xA9t\xC3\xA9", 0}}),
      header(RoutingSource::Direct, 5, ""),
  };
  for (const auto& h : cases) EXPECT_EQ(RoutingHeader::parse(h.render()), h) << h.render();
}

TEST(RoutingHeader, TokenTable) {
  const auto direct = header(RoutingSource::Direct, 1700);
  struct Case {
    const char* line;
    std::optional<RoutingHeader> expected;
  };
  // The last of several equal tokens wins, so 9 followed by 1700 gives 1700, and a second vector
  // replaces the first entirely instead of merging. A bad later source is not skipped in favour of
  // the earlier good one. 18446744073709551616 is 2^64, one too many for the time. In <!--> the
  // two marks share their dashes: 5 characters minus marks of 4 and 3 must not wrap to a huge
  // length.
  const Case cases[] = {
      {"<!--mox:source=direct mox:routed_at_ms=1700-->", direct},
      {"  \t<!-- mox:source=direct   mox:routed_at_ms=1700 -->\r\n", direct},
      {"<!-- mox:routed_at_ms=1700 other=1 mox:source=direct junk -->", direct},
      {"<!-- mox:source=direct mox:routed_at_ms=+1700 -->", direct},
      {"<!-- mox:source=llm mox:source=direct mox:routed_at_ms=1700 -->", direct},
      {"<!-- mox:source=direct mox:routed_at_ms=9 mox:routed_at_ms=1700 -->", direct},
      {"<!-- mox:source=direct mox:routed_at_ms=1700 mox:node=a mox:node=east -->",
       header(RoutingSource::Direct, 1700, "east")},
      {"<!-- mox:source=direct mox:routed_at_ms=1700 mox:vector=a:1 mox:vector=b:2 -->",
       header(RoutingSource::Direct, 1700, std::nullopt, {{"b", 2}})},
      {"<!-- mox:source=direct mox:routed_at_ms=1700 --> tail", std::nullopt},
      {"<!-- mox:source=direct mox:source=bot mox:routed_at_ms=1700 -->", std::nullopt},
      {"<!-- mox:source=Direct mox:routed_at_ms=1700 -->", std::nullopt},
      {"<!-- mox:routed_at_ms=1700 -->", std::nullopt},
      {"<!-- mox:source=direct -->", std::nullopt},
      {"<!-- mox:source=direct mox:routed_at_ms=-1 -->", std::nullopt},
      {"<!-- mox:source=direct mox:routed_at_ms=1.5 -->", std::nullopt},
      {"<!-- mox:source=direct mox:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"<!-- mox:source=direct mox:routed_at_ms= -->", std::nullopt},
      {"<!-- mox:source=direct mox:routed_at_ms=1700", std::nullopt},
      {"mox:source=direct mox:routed_at_ms=1700 -->", std::nullopt},
      {"<!-->", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RoutingHeader::parse(c.line), c.expected) << c.line;
}

TEST(RoutingHeader, ParseTextLooksAtTheFirstLineOnly) {
  const std::string line = header(RoutingSource::Llm, 42).render();
  // The carriage return of a Windows line end does not spoil the header.
  EXPECT_EQ(RoutingHeader::parse_text(line + "\r\nbody\n"), header(RoutingSource::Llm, 42));
  EXPECT_EQ(RoutingHeader::parse_text(line), header(RoutingSource::Llm, 42));
  // A header further down is ordinary text and is not searched for.
  EXPECT_EQ(RoutingHeader::parse_text("title\n" + line + "\n"), std::nullopt);
  EXPECT_EQ(RoutingHeader::parse_text(""), std::nullopt);
}

TEST(VectorClock, ParseSkipsBadItemsAndLaterWins) {
  // Bad items are dropped one by one without losing the rest: an empty item, a value that is no
  // number and an empty name. The second a overrides the first.
  EXPECT_EQ(VectorClock::parse("a:1,,b:x, :4,c:2,a:7"), VectorClock({{"a", 7}, {"c", 2}}));
  // Blanks around name and number and a leading plus are accepted, so k is 5. 2^64 and -1 do not
  // fit an unsigned 64-bit counter.
  EXPECT_EQ(VectorClock::parse(" k : +5 ,no-colon,v:18446744073709551616,w:-1"),
            VectorClock({{"k", 5}}));
  EXPECT_EQ(VectorClock::parse("host:port:3"), VectorClock());  // the value is "port:3"
  EXPECT_TRUE(VectorClock::parse("").empty());
  EXPECT_EQ(VectorClock().render(), "");
}

TEST(VectorClock, BumpNeverLowersAndMergeTakesTheMaximum) {
  VectorClock clock({{"a", 5}});
  // 3 is below the stored 5 and changes nothing, while 9 raises it. Bumping the unknown b to 0
  // still adds an entry, and a clock with b at 0 is not equal to one without b.
  clock.bump("a", 3);
  clock.bump("b", 0);
  clock.bump("a", 9);
  EXPECT_EQ(clock, VectorClock({{"a", 9}, {"b", 0}}));

  const VectorClock left({{"a", 1}, {"b", 8}});
  const VectorClock right({{"b", 2}, {"c", 4}});
  // The result has every name from either side with the larger counter: b is 8 from the left
  // although the right has 2.
  EXPECT_EQ(VectorClock::merge(left, right), VectorClock({{"a", 1}, {"b", 8}, {"c", 4}}));
  EXPECT_EQ(left, VectorClock({{"a", 1}, {"b", 8}}));
}

TEST(RoutingSource, TextsAreExact) {
  EXPECT_EQ(RoutingSource::parse("direct"), RoutingSource::Direct);
  EXPECT_EQ(RoutingSource::parse("llm"), RoutingSource::Llm);
  EXPECT_EQ(RoutingSource::parse("LLM"), std::nullopt);
  EXPECT_EQ(RoutingSource(RoutingSource::Llm).as_str(), "llm");
}

}  // namespace
}  // namespace mox::store::history
