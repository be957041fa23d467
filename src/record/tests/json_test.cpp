/*
 * Pins down the JSON layer: exact error texts and positions, the treatment of repeated keys,
 * linear parsing time, raw text slices, both writers and value comparison. Most tests go through
 * parse() or parse_document() and compare written text, which checks the order of keys as well as
 * the values.
 */
#include "mox/record/json.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "mox/record/json_text.hpp"

namespace mox::record::json {
namespace {

std::string error_of(std::string_view text) {
  auto v = parse(text);
  // A text that parses by mistake yields "<ok>", which shows up as a plain mismatch in the table
  // test.
  return v ? "<ok>" : v.error().message;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Gives `depth` arrays inside one another, the innermost empty: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, RefusesWhatIsNotExactlyOneValue) {
  struct Row {
    std::string text, error;
  };
  // Texts holding a NUL are built with an explicit length, because the constructor from a plain
  // literal would stop at the NUL and the row would test a shorter text.
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{}\n  true", "trailing characters at line 2 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      // A NUL byte ends nothing: what follows it is still part of the text.
      {std::string("{}\0garbage", 10), "trailing characters at line 1 column 3"},
      {std::string("{} \0{}", 6), "trailing characters at line 1 column 4"},
      {std::string("\0", 1), "unexpected NUL byte at line 1 column 1"},
      {std::string("[1,\0]", 5), "unexpected NUL byte at line 1 column 4"},
      {std::string("\"a\0\"", 4),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
       "escaped to \\u0000; last read: '\"a<U+0000>' at line 1 column 3"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.text), row.error) << row.text;
  // 127 levels are the most accepted. The object in the next two lines counts as a level too, so
  // it may hold 126 nested arrays but not 127.
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_TRUE(parse("{\"a\":" + nested(126) + "}"));
  EXPECT_FALSE(parse("{\"a\":" + nested(127) + "}"));
  // The byte 0xFF never occurs in UTF-8, so the string is refused on reading, whereas the writers
  // replace such a byte.
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_FALSE(parse("tru"));
}

TEST(JsonParse, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The nested object repeats "x" with a value of another type, which shows that folding replaces
  // the whole value at inner levels as well.
  auto v = parse(R"({"a":1,"b":2,"a":3,"n":{"x":1,"y":2,"x":[5]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"a":3,"b":2,"n":{"x":[5],"y":2}})");
}

TEST(JsonParse, TopLevelEntriesKeepRepeats) {
  auto doc = parse_document(R"({"kind":"a","kind":"b"})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_object);
  ASSERT_EQ(doc->entries.size(), 2u);
  // The second entry is still there before folding; into_value() then leaves one "kind" with the
  // later value.
  EXPECT_EQ(doc->entries[1].second, "b");
  EXPECT_EQ(dump_compact(std::move(*doc).into_value()), R"({"kind":"b"})");
}

TEST(JsonParse, RefusedRepeatsFailAtAnyDepthKnownOrNot) {
  // The repeats sit at the top level, in a nested object and in an object within arrays. The first
  // text repeats an equal value, which is refused all the same.
  for (const char* text : {R"({"a":1,"a":1})", R"({"a":{"x":1,"y":2,"x":1}})",
                           R"([{"a":1},{"b":[{"c":1,"c":2}]}])", R"({"zz":1,"zz":2,"s":[]})"}) {
    auto doc = parse_document(text, RepeatedKeys::Refuse);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().message.starts_with("duplicate key `")) << doc.error().message;
  }
  // The same key in different objects is no repeat, since each open object has an index of its
  // own.
  auto doc =
      parse_document(R"({"a":{"x":1},"b":{"x":1},"x":[{"x":1},{"x":2}]})", RepeatedKeys::Refuse);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(parse_document(R"({"a":{"b":1,"b":1}})", RepeatedKeys::Refuse).error().message,
            "duplicate key `b`");
}

std::string object_of_keys(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // The closing "k5" repeats an earlier key, so the object ends with `count` keys and k5 holds -1.
  // This needs a count of at least 6.
  return text + ",\"k5\":-1}";
}

// Processor time of this thread, so a busy machine does not count against the parser.
std::chrono::nanoseconds time_to_parse(const std::string& text, std::size_t keys) {
  const auto start = thread_cpu_time();
  auto v = parse(text);
  const auto took = thread_cpu_time() - start;
  EXPECT_TRUE(v);
  // Checking size and value makes sure that the timed run really folded the repeated key.
  if (v) {
    EXPECT_EQ(v->size(), keys);
    EXPECT_EQ((*v)["k5"], -1);
  }
  return took;
}

TEST(JsonParse, MillionKeysInLinearTime) {
  const std::string million = object_of_keys(1'000'000);
  // Parses the large text once with the top-level entries kept, a path that the timed calls to
  // parse() do not take.
  ASSERT_TRUE(parse_document(million));
  // Eight times the keys take about eight times as long to parse linearly, and sixty-four
  // times as long when each new key scans the earlier ones. The bound is against an eighth
  // of the object parsed in the same run, so a slow machine or an instrumented build moves
  // both sides alike.
  const auto eighth = time_to_parse(object_of_keys(125'000), 125'000u);
  const auto whole = time_to_parse(million, 1'000'000u);
  // The factor 32 lies between the 8 expected of linear work and the 64 of quadratic work, leaving
  // room for noise on both sides.
  EXPECT_LT(whole, eighth * 32);
}

TEST(JsonText, MembersAndValuesKeepTheirTextAsWritten) {
  // Blanks around tokens, an escaped key and numbers such as -0 and 1.50 would all change if the
  // text were parsed and written again.
  const std::string text =
      " {\"a\" : 1e300 , \"b\":{\"x\": [ -0, 1.50 ]},\"c\\u0064\":\"\\u00e9\",\"e\":{}} ";
  const auto members = member_texts(text);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0], (std::pair<std::string, std::string_view>{"a", "1e300"}));
  EXPECT_EQ(members[1].second, R"({"x": [ -0, 1.50 ]})");
  EXPECT_EQ(members[2], (std::pair<std::string, std::string_view>{"cd", R"("\u00e9")"}));
  EXPECT_EQ(members[3].second, "{}");
  EXPECT_TRUE(member_texts("[1]").empty());
  EXPECT_TRUE(member_texts("{}").empty());

  // Depth 1 stands for a value placed inside an outer object: its member gets 4 spaces, the
  // elements 6 and the last bracket 2.
  EXPECT_EQ(indent_text(members[1].second, 1),
            "{\n    \"x\": [\n      -0,\n      1.50\n    ]\n  }");
  // Laid out as the writer lays out the same value.
  auto v = parse(R"({"a":[1,{"q":null,"r":[]}],"b":{},"c":"x, y: [z]"})");
  ASSERT_TRUE(v);
  // The string "x, y: [z]" holds each kind of separator, so the layouts agree only if strings are
  // copied untouched.
  EXPECT_EQ(indent_text(dump_compact(*v), 0), dump_pretty(*v));
}

TEST(JsonText, ElementsAndFieldsOfBothRecordFormsKeepTheirText) {
  // The third element is a string holding a closing bracket, which must not end the array early.
  const auto elements = element_texts(" [ 1E5 , {\"a\": [-0]}, \"]\" , [] ] ");
  EXPECT_EQ(elements, (std::vector<std::string_view>{"1E5", "{\"a\": [-0]}", "\"]\"", "[]"}));
  EXPECT_TRUE(element_texts("{\"a\":1}").empty());
  EXPECT_TRUE(element_texts("[]").empty());

  EXPECT_EQ(field_text(R"({"x": 1, "address": 1e300})", "address", 1), "1e300");
  EXPECT_EQ(field_text(R"(["k", 1e300])", "address", 1), "1e300");
  // Position 0 exists in this object, yet the result is none, because members are found by name
  // alone.
  EXPECT_EQ(field_text(R"({"x": 1})", "address", 0), std::nullopt);
  EXPECT_EQ(field_text(R"(["k"])", "address", 1), std::nullopt);
}

TEST(JsonWrite, CompactPrettyAndInvalidUtf8) {
  // The text mixes what must be escaped, a newline and U+0001, with what must stay as it is, the
  // slash and é.
  auto v = parse(R"({"a":[1,2],"b":{},"c":[],"d":"x\ny\u0001/é"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), "{\"a\":[1,2],\"b\":{},\"c\":[],\"d\":\"x\\ny\\u0001/é\"}");
  EXPECT_EQ(dump_pretty(*v),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": "
            "\"x\\ny\\u0001/é\"\n}");
  // The literal is split after \xff because b is a hexadecimal digit and would otherwise become
  // part of the escape.
  EXPECT_EQ(dump_compact(Value("a\xff"
                               "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonSameValue, ObjectsInAnyOrderNumbersOfOneKind) {
  struct Row {
    const char *a, *b;
    bool same;
  };
  // Integers and floats stay distinct even when equal in amount, as in 1 against 1.0, and array
  // order counts while key order does not.
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"1.5", "1.5", true},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(same_value(Value::parse(row.a), Value::parse(row.b)), row.same)
        << row.a << " " << row.b;
  // Parsing stores 5 as unsigned, so the signed counterpart has to be made in code to compare the
  // two storages.
  EXPECT_TRUE(same_value(Value(std::uint64_t{5}), Value(std::int64_t{5})));
}

}  // namespace
}  // namespace mox::record::json
