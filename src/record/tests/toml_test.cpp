/*
 * Checks the TOML side of records: parsing text into a TomlValue tree, reading records from it,
 * and writing records back to a tree. Reading has two routes, and most read tests run both:
 * read_toml_document also takes the source text and places its errors by line and column, while
 * read_toml_tree has only the values and names the keys leading to the fault. Small helpers cut
 * messages down to the part both routes can share. Further tests cover the nesting limit, quoting
 * of long lines, key order, equality and the range of integers.
 */
#include "mox/record/toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mox/record/record.hpp"

namespace mox::record {

enum class Mode { Fast, Slow };
template <>
struct EnumNames<Mode> {
  static constexpr std::array<std::string_view, 2> names{"fast", "slow"};
};

namespace {

// One field of each kind: `name` must be present, `flag` falls back to false, and `note` may be
// absent. As an array the same record reads by position, so `['n']` sets `name` alone.
struct Inner {
  std::string name;
  bool flag = false;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "Inner";
  static constexpr auto record_fields() {
    return std::tuple{required("name", &Inner::name), defaulted("flag", &Inner::flag),
                      optional("note", &Inner::note)};
  }
  // Written's own defaulted comparison depends on this one, since it compares its `inner`, `fixed`
  // and `items` members.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// No field here is required, so a row can set just the one it tests and any error comes from that
// field.
struct Outer {
  std::optional<Inner> inner;
  std::optional<Mode> mode;
  std::optional<std::uint64_t> count;
  std::optional<std::uint32_t> small;
  std::optional<Usize> size;
  std::optional<std::string> text;
  std::map<std::string, Inner> items;
  std::map<std::string, TomlValue> free;

  static constexpr std::string_view record_name = "Outer";
  static constexpr auto record_fields() {
    return std::tuple{optional("inner", &Outer::inner),  optional("mode", &Outer::mode),
                      optional("count", &Outer::count),  optional("small", &Outer::small),
                      optional("size", &Outer::size),    optional("text", &Outer::text),
                      defaulted("items", &Outer::items), defaulted("free", &Outer::free)};
  }
};

// A record with every way of writing a field.
struct Written {
  std::string name;
  Mode mode = Mode::Slow;  // left out when slow
  Mode kept = Mode::Slow;  // always written
  bool flag = false;
  std::vector<std::string> tags;  // left out when empty
  std::optional<std::uint64_t> count;
  std::optional<Usize> size;
  std::optional<Inner> inner;
  Inner fixed{"f", false, std::nullopt};  // left out when it is so
  std::map<std::string, Inner> items;     // left out when empty
  std::map<std::string, TomlValue> free;

  static constexpr std::string_view record_name = "Written";
  // Three rules are mixed on purpose: omit_if_default, omit_if_empty, and none. `kept` and `mode`
  // have the same type and initial value and differ only in that rule, as do `free` and `items` in
  // being empty maps.
  static constexpr auto record_fields() {
    return std::tuple{required("name", &Written::name),
                      defaulted("mode", &Written::mode).omit_if_default(),
                      defaulted("kept", &Written::kept),
                      defaulted("flag", &Written::flag),
                      defaulted("tags", &Written::tags).omit_if_empty(),
                      optional("count", &Written::count),
                      optional("size", &Written::size),
                      optional("inner", &Written::inner),
                      defaulted("fixed", &Written::fixed).omit_if_default(),
                      defaulted("items", &Written::items).omit_if_empty(),
                      defaulted("free", &Written::free)};
  }
  friend bool operator==(const Written&, const Written&) = default;
};

// Uses EXPECT and a fallback value because ASSERT can only be used in functions returning void.
// The message after `<<` is evaluated only on failure, so error() is not called on a result that
// holds a value.
TomlValue parsed(std::string_view text) {
  auto root = parse_toml(text);
  EXPECT_TRUE(root) << root.error().message;
  return root ? std::move(*root) : TomlValue();
}

// The reader's own message: a document error ends with it, a tree error may
// be followed by the keys that lead to it.
std::string reading_message(const std::expected<Outer, TomlError>& r) {
  if (r) return "<ok>";
  const std::string& m = r.error().message;
  // From "invalid type: ...\nin `inner.flag`" this keeps what stands before the line break.
  if (auto in = m.find("\nin `"); in != std::string::npos) return m.substr(0, in);
  // For a document error this is the last line, after the quoted source. Without a line break
  // rfind gives npos, and npos + 1 wraps to 0, so a one-line message comes back whole.
  return m.substr(m.rfind('\n') + 1);
}

// The text is passed twice over, once parsed and once raw, because the error quotes the source
// line.
std::string document_message(std::string_view text) {
  return reading_message(read_toml_document<Outer>(parsed(text), text));
}

std::string tree_message(std::string_view text) {
  return reading_message(read_toml_tree<Outer>(parsed(text)));
}

// in_document_order yields pointers to entries, while plain iteration over the table, used by the
// next helper, yields the entries themselves by key.
std::vector<std::string> keys_in_document_order(const TomlTable& table) {
  std::vector<std::string> keys;
  for (const TomlEntry* e : table.in_document_order()) keys.push_back(e->key);
  return keys;
}

std::vector<std::string> keys_in_byte_order(const TomlTable& table) {
  std::vector<std::string> keys;
  for (const TomlEntry& e : table) keys.push_back(e.key);
  return keys;
}

TEST(TomlParse, SyntaxErrorsArePlacedAndCarryTheParsersText) {
  struct Row {
    std::string text, prefix, part;
  };
  // The two large integers lie one step outside the signed 64-bit range on either side. The
  // prefixes stop at "column", so these rows fix the line but leave the exact column open.
  const Row rows[] = {
      {"a = 1\na = 2\n", "TOML parse error at line 2, column", "a = 2"},
      {"a = 9223372036854775808\n", "TOML parse error at line 1, column", "not representable"},
      {"a = -9223372036854775809\n", "TOML parse error at line 1, column", "not representable"},
      {"[t]\nx = \n", "TOML parse error at line 2, column", "x = "},
      {"s = \"\xff\"\n", "TOML parse error at line 1, column", ""},
      {"a = [1, }\n", "TOML parse error at line 1, column", "a = [1, }"},
      // U+0342, where the parser asks whether a code point past ASCII is a blank: an error
      // like any stray character, never a stop (the fuzzer found the stop under a sanitizer).
      {"\xCD\x82", "TOML parse error at line 1, column", ""},
  };
  for (const auto& row : rows) {
    auto r = parse_toml(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_TRUE(r.error().message.starts_with(row.prefix)) << r.error().message;
    EXPECT_NE(r.error().message.find(row.part), std::string::npos) << r.error().message;
  }
  // The counterpart to the refused integers: both ends of the signed range must still read
  // exactly.
  auto limits = parse_toml("a = 9223372036854775807\nb = -9223372036854775808\n");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->as_table().find("a")->as_integer(), INT64_MAX);
  EXPECT_EQ(limits->as_table().find("b")->as_integer(), INT64_MIN);
}

// "a.a.a" with `parts` parts.
std::string dotted(std::size_t parts) {
  std::string key = "a";
  // Each part takes two characters, so part n starts 2 * (n - 1) characters into the key. The
  // expected columns below are worked out from this.
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

TEST(TomlParse, NestingDeeperThanTheLimitIsASyntaxErrorAtItsPlace) {
  struct Row {
    std::string text;
    std::optional<TextPosition> refused_at;  // none: it reads
  };
  const std::string deep = dotted(15000);
  const Row rows[] = {
      {"[" + dotted(255) + "]\nx = 1\n", std::nullopt},
      {"[" + dotted(256) + "]\nx = 1\n", TextPosition{2, 1}},
      {"[" + deep + "]\nx = 1\n", TextPosition{1, 2 + 2 * 256}},
      {"[[" + dotted(256) + "]]\n", TextPosition{1, 1}},
      {deep + " = 1\n", TextPosition{1, 1 + 2 * 256}},
      {"t = { " + deep + " = 1 }\n", TextPosition{1, 5 + 2 * 256}},
      {"t = [" + std::string(300, '[') + std::string(301, ']') + "\n", TextPosition{1, 5 + 256}},
      // Dots inside quoted keys and anything inside strings are no structure.
      {"[\"" + deep + "\"]\nx = 1\n", std::nullopt},
      {"s = \"" + std::string(1000, '[') + "\\\"{{\"\nm = '''\n[" + deep + "]\n''''\nl = '{{'\n",
       std::nullopt},
  };
  for (const auto& row : rows) {
    // The texts with 15000 parts are about 30000 characters long, so the trace and the failure
    // output show only a beginning.
    SCOPED_TRACE(row.text.substr(0, 40));
    auto r = parse_toml(row.text);
    if (!row.refused_at) {
      EXPECT_TRUE(r) << r.error().message.substr(0, 200);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string& message = r.error().message;
    // The whole first line is compared up to its line break; otherwise column 51 would also match
    // 514.
    EXPECT_TRUE(message.starts_with(fmt::format("TOML parse error at line {}, column {}\n",
                                                row.refused_at->line, row.refused_at->column)))
        << message.substr(0, 200);
    // Only the end is checked, since the quoted source stands between the place and this reason.
    EXPECT_TRUE(message.ends_with("exceeded maximum nesting depth of 256"))
        << message.substr(0, 200);
  }
}

// A hundred characters before the place and a hundred from it on, each cut
// marked with an ellipsis.
TEST(TomlParse, AnErrorQuotesAtMostTwoHundredCharactersAroundItsPlace) {
  // The quoted line and the marker line of a message.
  const auto quoted = [](const std::string& message) {
    // Two line breaks are passed to reach the third line of the message, which holds the quoted
    // source; the marker is the line after it. The lengths leave out the closing line breaks.
    const std::size_t line = message.find('\n', message.find('\n') + 1) + 1;
    const std::size_t marker = message.find('\n', line) + 1;
    const std::size_t end = message.find('\n', marker);
    return std::pair(message.substr(line, marker - 1 - line), message.substr(marker, end - marker));
  };
  struct Row {
    std::string text;
    std::string line, marker;
  };
  const std::string b150(150, 'b'), b98(98, 'b');
  // Characters are counted, not bytes. In the second row the hundred before `!` are 97 b's, `é`,
  // the quote and the blank, although `é` takes two bytes in UTF-8. The marker then follows 101
  // blanks, one for the ellipsis and a hundred for the text. After the place, `!` and a blank
  // leave room for 98 b's.
  const Row rows[] = {
      {"x = 1 !\n", "1 | x = 1 !", "  |       ^"},
      // Cut before the place, after it, or both; the marker stays under it.
      {"k = \"" + b150 + "é\" !\n", "1 | \u2026" + std::string(97, 'b') + "é\" !",
       "  | " + std::string(101, ' ') + "^"},
      {"x = 1 ! " + b150 + "\n", "1 | x = 1 ! " + b98 + "\u2026", "  |       ^"},
      {"k = \"" + b150 + "\" ! " + b150 + "\n", "1 | \u2026" + b98 + "\" ! " + b98 + "\u2026",
       "  | " + std::string(101, ' ') + "^"},
  };
  for (const auto& row : rows) {
    auto r = parse_toml(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(quoted(r.error().message), std::pair(row.line, row.marker)) << r.error().message;
  }

  // The message must stay small however long the line is. The column is still the true one: 5
  // characters up to the open quote, 50000000 x's, then the closing quote, a blank and `!` give
  // 50000008.
  const std::string huge = "a = \"" + std::string(50'000'000, 'x') + "\" !\n";
  auto r = parse_toml(huge);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message.size(), 600u) << r.error().message.substr(0, 600);
  EXPECT_TRUE(r.error().message.starts_with("TOML parse error at line 1, column 50000008\n"))
      << r.error().message.substr(0, 600);
}

TEST(TomlValue, TablesIterateInByteOrderAndRememberDocumentOrder) {
  // `[session.psyche_init]` creates `session` before its own header appears, so `psyche_init`
  // comes first in document order, although `commune_dir` sorts before it.
  const TomlValue root = parsed(
      "[session.psyche_init]\ncwd = 'x'\n[session]\ncommune_dir = 5\n"
      "[z]\nb = 1\nB = 2\na = 3\n");
  const TomlTable& session = root.as_table().find("session")->as_table();
  EXPECT_EQ(keys_in_document_order(session),
            (std::vector<std::string>{"psyche_init", "commune_dir"}));
  EXPECT_EQ(keys_in_byte_order(session), (std::vector<std::string>{"commune_dir", "psyche_init"}));
  const TomlTable& z = root.as_table().find("z")->as_table();
  EXPECT_EQ(keys_in_byte_order(z), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(keys_in_document_order(z), (std::vector<std::string>{"b", "B", "a"}));
  EXPECT_EQ(session.find("commune_dir")->position(), (TextPosition{4, 15}));
}

TEST(TomlValue, CopiesAreDeepAndEqualityIgnoresPositions) {
  const TomlValue original = parsed("t = { a = [1, { b = 'x' }] }\n");
  TomlValue copy = original;
  // The change is made at the innermost level, through a table, an array and another table. A copy
  // that shared any of these would change the original too.
  copy.as_table().find("t")->as_table().find("a")->as_array()[1].as_table().insert_or_assign(
      "b", TomlValue("changed"));
  EXPECT_EQ(original.as_table()
                .find("t")
                ->as_table()
                .find("a")
                ->as_array()[1]
                .as_table()
                .find("b")
                ->as_string(),
            "x");

  // The same tree is built by hand, innermost first, because each table is moved into its holder.
  // These values were not read from text, so they match the parsed ones only if positions are left
  // out of the comparison.
  TomlTable inner;
  inner.insert_or_assign("b", TomlValue("x"));
  TomlTable t;
  t.insert_or_assign("a", TomlValue(TomlArray{TomlValue(1), TomlValue(std::move(inner))}));
  TomlTable made;
  made.insert_or_assign("t", TomlValue(std::move(t)));
  EXPECT_EQ(original, TomlValue(std::move(made)));
  EXPECT_NE(original, copy);
}

TEST(TomlValue, DateTimesKeepTheirKindAndText) {
  // The five rows cover date and time with an offset, with Z and with neither, then a date alone
  // and a time alone. The fraction `.5` must come back without added digits.
  const TomlValue root = parsed(
      "a = 1979-05-27T07:32:00.5-07:00\nb = 1979-05-27\nc = 07:32:00\nd = 1979-05-27T00:32:00Z\n"
      "e = 1979-05-27T07:32:00\n");
  const struct {
    std::string key, text;
  } rows[] = {{"a", "1979-05-27T07:32:00.5-07:00"},
              {"b", "1979-05-27"},
              {"c", "07:32:00"},
              {"d", "1979-05-27T00:32:00Z"},
              {"e", "1979-05-27T07:32:00"}};
  for (const auto& row : rows) {
    const TomlValue* v = root.as_table().find(row.key);
    ASSERT_EQ(v->kind(), TomlValue::Kind::DateTime) << row.key;
    EXPECT_EQ(v->as_datetime().text(), row.text);
  }
}

// Cases that read alike from a document and from a value tree.
TEST(TomlRead, BothOriginsAgree) {
  struct Row {
    std::string text, message;
  };
  // Names match by case and in full, so `Name` and `name_` are skipped as unknown and `name` is
  // missing. `[[inner]]` makes an array whose first element is a table; read by position, that
  // table lands on `name`, hence "map, expected a string". An enum may be a string or a table with
  // exactly one key, whose value must be an empty table or array. For `small`, 4294967295 is the
  // largest u32, and the next number is refused.
  const Row rows[] = {
      {"inner = { flag = 1 }", "invalid type: integer `1`, expected a boolean"},
      {"inner = {}", "missing field `name`"},
      {"inner = { Name = 'n', name_ = 'n' }", "missing field `name`"},
      {"inner = { name = 'n', extra = { x = [1, 'y'] } }", "<ok>"},
      {"inner = []", "invalid length 0, expected struct Inner with 3 elements"},
      {"inner = ['n']", "<ok>"},
      {"inner = 5", "invalid type: integer `5`, expected struct Inner"},
      {"inner = 'n'", "invalid type: string \"n\", expected struct Inner"},
      {"[[inner]]\nname = 'n'", "invalid type: map, expected a string"},
      {"count = -1", "invalid value: integer `-1`, expected u64"},
      {"count = '5'", "invalid type: string \"5\", expected u64"},
      {"count = 9223372036854775807", "<ok>"},
      {"small = 4294967295", "<ok>"},
      {"small = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"size = -1", "invalid value: integer `-1`, expected usize"},
      {"size = 1.5", "invalid type: floating point `1.5`, expected usize"},
      {"text = true", "invalid type: boolean `true`, expected a string"},
      {"text = [1]", "invalid type: sequence, expected a string"},
      {"items = 5", "invalid type: integer `5`, expected a map"},
      {"items = []", "invalid type: sequence, expected a map"},
      {"items.x = {}", "missing field `name`"},
      {"free = 'x'", "invalid type: string \"x\", expected a map"},
      {"free = { a = 1979-05-27, b = [1, 'x'] }", "<ok>"},
      {"mode = 'fast'", "<ok>"},
      {"mode = { slow = {} }", "<ok>"},
      {"mode = { slow = [] }", "<ok>"},
      {"[mode]\nfast = {}", "<ok>"},
      {"mode = 'Fast'", "unknown variant `Fast`, expected `fast` or `slow`"},
      {"mode = ''", "unknown variant ``, expected `fast` or `slow`"},
      {"mode = {}", "wanted exactly 1 element, found 0 elements"},
      {"mode = { fast = {}, slow = {} }", "wanted exactly 1 element, more than 1 element"},
      {"mode = { bogus = 1 }", "unknown variant `bogus`, expected `fast` or `slow`"},
      {"mode = { fast = { a = 1 } }", "expected empty table"},
      {"mode = { fast = [1] }", "expected empty array"},
      {"mode = { fast = [{}] }", "expected empty array"},
      {"mode = { fast = 1 }", "expected table, found integer"},
      {"mode = { fast = 'x' }", "expected table, found string"},
      {"mode = { fast = 1.5 }", "expected table, found float"},
      {"mode = { fast = true }", "expected table, found boolean"},
      {"mode = { fast = 1979-05-27 }", "expected table, found datetime"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(document_message(row.text), row.message) << row.text;
    EXPECT_EQ(tree_message(row.text), row.message) << row.text;
  }
}

TEST(TomlRead, DocumentsAndValueTreesDiffer) {
  struct Row {
    std::string text, document, tree;
  };
  // A document lets extra array elements pass, while a tree refuses the fourth of three. A date
  // reaches a document's reader as a map, so a string field refuses it, but reaches a tree's
  // reader as its text. In the last row the document meets `text` first, and the tree meets
  // `count` first because keys are taken in byte order.
  const Row rows[] = {
      {"inner = ['n', true, 'x', 99]", "<ok>",
       "invalid length 4, expected fewer elements in array"},
      {"inner = 1979-05-27", "missing field `name`",
       "invalid type: string \"1979-05-27\", expected struct Inner"},
      {"text = 1979-05-27T07:32:00Z", "invalid type: map, expected a string", "<ok>"},
      {"mode = 1", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"mode = true", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"mode = []", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"mode = 1979-05-27", "wanted string or table",
       "invalid type: unit variant, expected string only"},
      // Of two faults the first met is reported: in the text, or by key.
      {"text = 1\ncount = 'x'", "invalid type: integer `1`, expected a string",
       "invalid type: string \"x\", expected u64"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(document_message(row.text), row.document) << row.text;
    EXPECT_EQ(tree_message(row.text), row.tree) << row.text;
  }
  auto text = read_toml_tree<Outer>(parsed("text = 1979-05-27T07:32:00Z"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "1979-05-27T07:32:00Z");
}

TEST(TomlRead, MapsHoldByteOrderAndFreeValuesStayAsRead) {
  // The tables are given as b, a, B, so the expected order can't come from the text. The date in
  // `free` must keep its kind and not turn into a string.
  auto r = from_toml_text<Outer>(
      "[items.b]\nname = 'x'\n[items.a]\nname = 'y'\n[items.B]\nname = 'z'\n[free]\nw = "
      "1979-05-27\n");
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, item] : r->items) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(r->free.at("w").kind(), TomlValue::Kind::DateTime);
}

TEST(TomlRead, ErrorsArePlacedInDocumentsAndPathedInTrees) {
  const std::string text = "[inner]\nname = 'n'\nflag = 1\n";
  auto doc = from_toml_text<Outer>(text);
  ASSERT_FALSE(doc);
  // The place is the offending value: `flag = ` takes seven characters, so the 1 is at column 8.
  EXPECT_TRUE(doc.error().message.starts_with("TOML parse error at line 3, column 8\n"))
      << doc.error().message;
  EXPECT_NE(doc.error().message.find("3 | flag = 1\n"), std::string::npos);
  EXPECT_TRUE(doc.error().message.ends_with("\ninvalid type: integer `1`, expected a boolean"));

  auto missing = from_toml_text<Outer>("a = 1\n[inner]\nflag = true\n");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("TOML parse error at line 2, column 1\n"))
      << missing.error().message;

  auto tree = read_toml_tree<Outer>(parsed(text));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, "invalid type: integer `1`, expected a boolean\nin `inner.flag`");
  // A fault in the root itself has no keys leading to it, so no "in" line follows the message.
  auto top = read_toml_tree<Outer>(TomlValue(3));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "invalid type: integer `3`, expected struct Outer");
}

// Like `parsed`, records a failure and goes on with an empty value, so the comparison in the
// caller fails as well.
TomlValue written(const Written& w) {
  auto v = to_toml(w);
  EXPECT_TRUE(v) << v.error().message;
  return v ? std::move(*v) : TomlValue();
}

// The value a TOML value text stands for: "1979-05-27", "[1, 'x']".
TomlValue value_of(std::string_view text) {
  // The value is copied out before the temporary root is destroyed at the end of the statement;
  // the pointer from find would not outlive it. The text must be a valid TOML value.
  return *parsed(fmt::format("v = {}", text)).as_table().find("v");
}

// Sets the one required field and leaves the others at their initial values, so a test states only
// what it changes.
Written named(std::string name) {
  Written w;
  w.name = std::move(name);
  return w;
}

Inner inner_named(std::string name, bool flag = false, std::optional<std::string> note = {}) {
  return Inner{std::move(name), flag, std::move(note)};
}

TEST(TomlWrite, LeavesOutAbsentEmptyAndInitialValuesOnlyWhereTheFieldSaysSo) {
  // `free` is written as an empty table because its field has no omission rule, while the equally
  // empty `items` and `tags` are left out. The unset optionals vanish without any such rule.
  EXPECT_EQ(written(named("n")), parsed("name = 'n'\nkept = 'slow'\nflag = false\nfree = {}\n"));

  // Being present is what counts for an optional: a count of 0 and an empty `note` are still
  // written. The empty `name` is written too, and `fixed` appears because "g" differs from its
  // initial "f".
  Written full = named("");
  full.mode = Mode::Fast;
  full.kept = Mode::Fast;
  full.flag = true;
  full.tags = {"b", "a"};
  full.count = 0;
  full.size = Usize{7};
  full.inner = inner_named("i", false, "");
  full.fixed = inner_named("g");
  full.items = {{"z", inner_named("z")}, {"B", inner_named("b", true, "n")}};
  full.free = {{"d", value_of("1979-05-27T07:32:00Z")}, {"x", TomlValue(1.5)}};
  EXPECT_EQ(written(full),
            parsed("name = ''\nmode = 'fast'\nkept = 'fast'\nflag = true\ntags = ['b', 'a']\n"
                   "count = 0\nsize = 7\ninner = { name = 'i', flag = false, note = '' }\n"
                   "fixed = { name = 'g', flag = false }\n"
                   "items = { z = { name = 'z', flag = false }, B = { name = 'b', flag = true, "
                   "note = 'n' } }\nfree = { d = 1979-05-27T07:32:00Z, x = 1.5 }\n"));
}

TEST(TomlWrite, TablesHoldTheirKeysInByteOrder) {
  Written w = named("n");
  w.items = {{"b", inner_named("")}, {"B", inner_named("")}, {"a", inner_named("")}};
  const TomlValue v = written(w);
  // The record declares `name` first, yet it comes last here: the table sorts its keys and doesn't
  // keep the order of the fields.
  EXPECT_EQ(keys_in_byte_order(v.as_table()),
            (std::vector<std::string>{"flag", "free", "items", "kept", "name"}));
  EXPECT_EQ(keys_in_byte_order(v.as_table().find("items")->as_table()),
            (std::vector<std::string>{"B", "a", "b"}));
}

TEST(TomlWrite, ReadsBackAsTheSameRecord) {
  Written full = named("n");
  full.mode = Mode::Fast;
  full.tags = {"t"};
  // The largest value that can be written, as TOML integers are read and written as signed 64-bit
  // numbers.
  full.count = 9223372036854775807u;
  full.size = Usize{9223372036854775807u};
  full.inner = inner_named("i", true);
  full.fixed = inner_named("f", true);
  full.items = {{"k", inner_named("v")}};
  full.free = {{"a", value_of("1979-05-27")},
               {"b", value_of("[1, 'x', { c = 07:32:00.25 }]")},
               {"c", value_of("-0.5")}};
  // The nearly empty record matters as much as the full one: fields left out on writing, such as
  // `fixed`, must come back as their initial values and not as blank ones.
  for (const Written& original : {named("n"), full}) {
    auto back = read_toml_tree<Written>(written(original));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, original);
  }
}

TEST(TomlWrite, UnsignedValuesBeyondSignedSixtyFourBitsCannotBeWritten) {
  constexpr std::uint64_t kLargest = 9223372036854775807u;
  Written largest = named("n");
  largest.count = kLargest;
  largest.size = Usize{kLargest};
  EXPECT_TRUE(to_toml(largest));
  // Tries the first value past the limit, 9223372036854775808, and the largest u64, which would
  // become -1 if it were merely converted to a signed number.
  for (const std::uint64_t too_large : {kLargest + 1, UINT64_MAX}) {
    Written count = named("n"), size = named("n");
    count.count = too_large;
    size.size = Usize{too_large};
    // Each record has just one field too large, so `count` and `size` are shown to be checked
    // separately. The message says u64 for both, even though `size` is a Usize.
    for (const Written& w : {count, size}) {
      auto v = to_toml(w);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, "u64 value was too large");
    }
  }
}

}  // namespace
}  // namespace mox::record
