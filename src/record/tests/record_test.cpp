/*
 * Checks reading and writing of JSON through records that describe themselves by a name and a
 * tuple of fields. Text goes in through from_text, or a ready JSON value through read, and either
 * a filled struct or an error message comes back; to_json and dump_compact cover the way out.
 * Error wording is compared in full, so changing a message breaks these tests. The last test
 * covers the number text used for floats.
 */
#include "mox/record/record.hpp"

#include <gtest/gtest.h>

#include "float_text.hpp"

namespace mox::record {

// Two names are needed beside the three of the next enum because the error wording differs: two
// are joined by "or", three are listed after "one of".
enum class Pair { Left, Right };
enum class Three { Viewer, Control, Take };
template <>
struct EnumNames<Pair> {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};
template <>
struct EnumNames<Three> {
  static constexpr std::array<std::string_view, 3> names{"viewer", "control", "take"};
};

namespace {

struct Probe {
  std::uint64_t id = 0;
  std::uint16_t rows = 0;
  std::int32_t code = 0;
  bool ack = true;
  std::optional<std::uint64_t> op_id;
  std::string name;
  std::map<std::string, std::string> env;
  Three intent = Three::Control;

  static constexpr std::string_view record_name = "Probe";
  // The order is part of the format: the array form assigns elements by position, and output
  // follows it too. Moving an entry changes what `[1,2,-3]` means.
  static constexpr auto record_fields() {
    return std::tuple{required("id", &Probe::id),
                      required("rows", &Probe::rows),
                      defaulted("code", &Probe::code),
                      defaulted("ack", &Probe::ack),
                      optional("op_id", &Probe::op_id).omit_if_empty(),
                      defaulted("name", &Probe::name),
                      defaulted("env", &Probe::env),
                      defaulted("intent", &Probe::intent)};
  }
};

// A single field makes the length error say "1 element" and not "1 elements".
struct One {
  std::uint64_t session_id = 0;
  static constexpr std::string_view record_name = "One";
  static constexpr auto record_fields() {
    return std::tuple{required("session_id", &One::session_id)};
  }
};

// Success gives "<ok>", so a row that wrongly reads shows up as a plain text mismatch.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? "<ok>" : r.error().message;
}

TEST(RecordRead, MessagesForEveryFailure) {
  struct Row {
    std::string text, error;
  };
  // Bounds are tried just past the type where it matters: 2147483648 is one more than an i32
  // holds. A number written with a point or exponent counts as floating point even when whole, so
  // 1e3 is refused as `1000.0`. With `{"id":"x"}` the bad type is reported, not the missing
  // `rows`, since missing fields are found only once the object's entries have been read.
  const Row rows[] = {
      {R"({"rows":1})", "missing field `id`"},
      {R"({"id":"5","rows":1})", R"(invalid type: string "5", expected u64)"},
      {R"({"id":5.0,"rows":1})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"id":1e3,"rows":1})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":-1,"rows":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"rows":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":1,"rows":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"rows":1,"ack":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"rows":1,"ack":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":1,"rows":1,"name":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":1,"rows":1,"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":1,"rows":1,"name":{}})", "invalid type: map, expected a string"},
      {R"({"id":1,"id":2,"rows":1})", "duplicate field `id`"},
      {R"({"id":"x"})", R"(invalid type: string "x", expected u64)"},
      {R"("5")", R"(invalid type: string "5", expected struct Probe)"},
      {"null", "invalid type: null, expected struct Probe"},
      {"[]", "invalid length 0, expected struct Probe with 8 elements"},
      {"[1]", "invalid length 1, expected struct Probe with 8 elements"},
      {"[1,2,3,true,null,\"n\",{},\"take\",9]",
       "invalid length 9, expected fewer elements in array"},
      {"[1,null]", "invalid type: null, expected u16"},
      {R"({"id":1,"rows":1,"intent":"Take"})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {R"({"id":1,"rows":1,"intent":{"take":null,"viewer":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":1,"rows":1,"intent":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":1,"rows":1,"intent":null})", "invalid type: null, expected string or map"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error<Probe>(row.text), row.error) << row.text;
  EXPECT_EQ(read_error<One>("[]"), "invalid length 0, expected struct One with 1 element");
}

TEST(RecordRead, ObjectAndArrayFormsWithDefaults) {
  // Unknown keys are skipped with their whole value, and names match by case: "ID" does not touch
  // `id`, which stays 7.
  auto r = from_text<Probe>(R"({"ID":9,"id":7,"extra":{"x":[1]},"rows":24})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->rows, 24u);
  EXPECT_TRUE(r->ack);
  EXPECT_EQ(r->op_id, std::nullopt);
  EXPECT_EQ(r->intent, Three::Control);

  // The fifth element is null, which leaves `op_id` empty. The last shows an enum written as a map
  // with one key and a null value.
  auto a = from_text<Probe>(R"([1,2,-3,false,null,"n",{"k":"v"},{"take":null}])");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->code, -3);
  EXPECT_FALSE(a->ack);
  EXPECT_EQ(a->env.at("k"), "v");
  EXPECT_EQ(a->intent, Three::Take);

  auto e = from_text<Probe>(R"({"id":1,"rows":1,"intent":"viewer","op_id":4})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->op_id, 4u);
  EXPECT_EQ(read<Pair>(json::Value("x")).error().message,
            "unknown variant `x`, expected `left` or `right`");
}

TEST(RecordWrite, FieldOrderOmissionAndSortedMaps) {
  Probe p;
  p.id = 3;
  // Byte order puts "B" (0x42) before "a" (0x61), whatever the order of insertion.
  p.env = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
  EXPECT_EQ(
      json::dump_compact(to_json(p)),
      R"({"id":3,"rows":0,"code":0,"ack":true,"name":"","env":{"B":"3","a":"2","b":"1"},"intent":"control"})");
  // The first 47 characters run just past `"op_id":9,`, which shows the field returning to its
  // declared place once it has a value.
  p.op_id = 9;
  EXPECT_EQ(json::dump_compact(to_json(p)).substr(0, 47),
            R"({"id":3,"rows":0,"code":0,"ack":true,"op_id":9,)");
}

// Output is plain decimal without an exponent, even for 1e21 and 1e-7, and a whole number gets
// ".0" so that it can't be mistaken for an integer.
TEST(FloatText, WholeNumbersKeepAPoint) {
  EXPECT_EQ(float_text(5.0), "5.0");
  EXPECT_EQ(float_text(1.5), "1.5");
  EXPECT_EQ(float_text(-0.25), "-0.25");
  EXPECT_EQ(float_text(1e-7), "0.0000001");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(0.1), "0.1");
}

}  // namespace
}  // namespace mox::record
