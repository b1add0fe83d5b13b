#include "sl_obs/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace sl_obs::record;

struct Point {
  std::string name;
  std::uint64_t count = 0;
  double weight = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

constexpr std::array<Field<Point>, 5> kPointFields = {{
    {"name", true, [](Reader& r, Point& p) { return read_text(r, p.name); }},
    {"count", true, [](Reader& r, Point& p) { return read_u64(r, p.count); }},
    {"weight", true, [](Reader& r, Point& p) { return read_f64(r, p.weight); }},
    {"note", false, [](Reader& r, Point& p) { return read_optional_text(r, p.note); }},
    {"tags", false, [](Reader& r, Point& p) { return read_text_list(r, p.tags); }},
}};
constexpr Shape<Point> kPoint{"Point", kPointFields};

struct Case {
  const char* name;
  const char* text;
  const char* message;  // empty: accepted
};

class PointCases : public ::testing::TestWithParam<Case> {};

TEST_P(PointCases, ReadsOrRefusesWithTheMessage) {
  const Case& c = GetParam();
  ReadResult<Point> p = read_record(c.text, kPoint);
  if (std::string_view(c.message).empty()) {
    EXPECT_TRUE(p.has_value()) << p.error();
  } else {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, PointCases,
    ::testing::Values(
        Case{"minimal", R"({"name":"a","count":1,"weight":2})", ""},
        Case{"keys_in_any_order_unknown_skipped",
             R"({"x":{"deep":[1,{"y":null}]},"weight":2.5e1,"count":0,"name":"a"})", ""},
        Case{"float_key_takes_integer", R"({"name":"a","count":1,"weight":3})", ""},
        Case{"array_form", R"(["a",1,2.5,null,[]])", ""},
        Case{"trailing_white_space", "{\"name\":\"a\",\"count\":1,\"weight\":2} \t\r\n", ""},
        Case{"duplicate_after_null", R"({"note":null,"name":"a","count":1,"weight":2,"note":"x"})",
             "duplicate field `note` at line 1 column 53"},
        Case{"first_missing_in_table_order", R"({"note":"x"})",
             "missing field `name` at line 1 column 13"},
        Case{"missing_reported_after_the_whole_object", R"({"weight":2,"count":-1})",
             "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        Case{"integer_with_fraction", R"({"name":"a","count":12.0,"weight":2})",
             "invalid type: floating point `12.0`, expected u64 at line 1 column 21"},
        Case{"integer_with_exponent", R"({"name":"a","count":1e2,"weight":2})",
             "invalid type: floating point `1e2`, expected u64 at line 1 column 21"},
        Case{"integer_too_large", R"({"name":"a","count":18446744073709551616,"weight":2})",
             "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 21"},
        Case{"null_where_text", R"({"name":null,"count":1,"weight":2})",
             "invalid type: null, expected a string at line 1 column 9"},
        Case{"null_where_number", R"({"name":"a","count":1,"weight":null})",
             "invalid type: null, expected f64 at line 1 column 32"},
        Case{"string_where_struct", R"("a")",
             "invalid type: string \"a\", expected struct Point at line 1 column 1"},
        Case{"short_array", R"(["a",1])",
             "invalid length 2, expected struct Point with 5 elements at line 1 column 8"},
        Case{"long_array", R"(["a",1,2,null,[],true])",
             "invalid length 6, expected struct Point with 5 elements at line 1 column 23"},
        Case{"second_value", "{\"name\":\"a\",\"count\":1,\"weight\":2}\n{}",
             "trailing characters at line 2 column 1"},
        Case{"empty_text", "", "EOF while parsing a value at line 1 column 1"},
        Case{"cut_short", R"({"name":"a",)", "EOF while parsing an object at line 1 column 13"},
        Case{"trailing_comma", R"({"name":"a",})", "trailing comma at line 1 column 13"},
        Case{"bare_word", R"({"name":"a","x":nul})", "expected ident at line 1 column 17"},
        Case{"leading_zero", R"({"x":01})", "invalid number at line 1 column 7"},
        Case{"raw_control_character", "{\"name\":\"a\tb\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
             "11"},
        Case{"lone_surrogate", R"({"name":"\ud800x"})",
             "lone leading surrogate in hex escape at line 1 column 16"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Reader, DecodesEscapesAndKeepsValues) {
  ReadResult<Point> p = read_record(
      R"({"name":"a\"\\\/\n\u00e9\ud83d\ude00","count":18446744073709551615,"weight":-0.5e-1,)"
      R"("note":"n","tags":["x","y"]})",
      kPoint);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->name, "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(p->count, 18446744073709551615ull);
  EXPECT_EQ(p->weight, -0.05);
  EXPECT_EQ(p->note, "n");
  EXPECT_EQ(p->tags, (std::vector<std::string>{"x", "y"}));
}

TEST(Reader, AbsentOptionalKeepsDefaultAndNullClearsIt) {
  EXPECT_EQ(read_record(R"({"name":"a","count":1,"weight":2})", kPoint)->note, std::nullopt);
  EXPECT_EQ(read_record(R"(["a",1,2,null,[]])", kPoint)->note, std::nullopt);
  EXPECT_FALSE(read_record(R"({"name":"a","count":1,"weight":2,"tags":null})", kPoint));
}

TEST(Reader, NestingIsBounded) {
  std::string deep = R"({"name":"a","count":1,"weight":2,"x":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  ReadResult<Point> p = read_record(deep, kPoint);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().starts_with("recursion limit exceeded")) << p.error();
}

TEST(Reader, TinyNumbersReadAsZeroHugeOnesFail) {
  EXPECT_EQ(read_record(R"({"name":"a","count":1,"weight":1e-400})", kPoint)->weight, 0.0);
  ReadResult<Point> huge = read_record(R"({"name":"a","count":1,"weight":1e400})", kPoint);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "number out of range at line 1 column 32");
}

}  // namespace

namespace {

struct Flags {
  bool on = false;
  std::uint8_t small = 0;
  std::optional<std::int64_t> signed_value;
};

constexpr std::array<sl_obs::record::Field<Flags>, 3> kFlagFields = {{
    {"on", true,
     [](sl_obs::record::Reader& r, Flags& v) { return sl_obs::record::read_bool(r, v.on); }},
    {"small", true,
     [](sl_obs::record::Reader& r, Flags& v) { return sl_obs::record::read_u8(r, v.small); }},
    {"signed", false,
     [](sl_obs::record::Reader& r, Flags& v) {
       return sl_obs::record::read_optional_i64(r, v.signed_value);
     }},
}};
constexpr sl_obs::record::Shape<Flags> kFlags{
    .name = "Flags", .fields = kFlagFields, .object_only = true};

}  // namespace

TEST(RecordReaderKinds, BooleansSmallAndSignedIntegersAndObjectOnly) {
  auto ok = sl_obs::record::read_record<Flags>(
      R"({"on": true, "small": 255, "signed": -9223372036854775808})", kFlags);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->on);
  EXPECT_EQ(ok->small, 255);
  EXPECT_EQ(ok->signed_value, INT64_MIN);
  EXPECT_EQ(
      sl_obs::record::read_record<Flags>(R"({"on": false, "small": 0, "signed": null})", kFlags)
          ->signed_value,
      std::nullopt);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"on": 1, "small": 0})",
       "invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"on": true, "small": 256})",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"on": true, "small": 1, "signed": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"on": true, "small": 1, "signed": 1e3})",
       "invalid type: floating point `1e3`, expected i64 at line 1 column 36"},
      {R"([true, 1])", "invalid type: sequence, expected struct Flags at line 1 column 1"},
  };
  for (const auto& [text, message] : refused) {
    auto r = sl_obs::record::read_record<Flags>(text, kFlags);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

namespace {

struct Switches {
  bool on = false;
  std::optional<std::int64_t> offset;
  std::string name;
};

constexpr sl_obs::record::Field<Switches> kSwitchFields[] = {
    {"on", true,
     [](sl_obs::record::Reader& r, Switches& f) { return sl_obs::record::read_bool(r, f.on); }},
    {"offset", false,
     [](sl_obs::record::Reader& r, Switches& f) {
       return sl_obs::record::read_optional_i64(r, f.offset);
     }},
    {"name", false,
     [](sl_obs::record::Reader& r, Switches& f) { return sl_obs::record::read_text(r, f.name); }},
};

TEST(RecordReaderSwitches, BooleansSignedIntegersAndRepeatedKeys) {
  using sl_obs::record::read_record;
  constexpr sl_obs::record::Shape<Switches> strict{"Switches", kSwitchFields};
  constexpr sl_obs::record::Shape<Switches> last_wins{
      .name = "Switches", .fields = kSwitchFields, .repeated_key_keeps_last = true};
  auto f = read_record(R"({"on":true,"offset":-9223372036854775808})", strict);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_TRUE(f->on);
  EXPECT_EQ(f->offset, INT64_MIN);
  EXPECT_EQ(read_record(R"({"on":false,"offset":null})", strict)->offset, std::nullopt);
  EXPECT_EQ(read_record(R"({"on":"true"})", strict).error(),
            "invalid type: string \"true\", expected a boolean at line 1 column 7");
  EXPECT_EQ(read_record(R"({"on":true,"offset":1.5})", strict).error(),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 21");
  EXPECT_EQ(read_record(R"({"on":true,"offset":9223372036854775808})", strict).error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 21");
  const std::string repeated = R"({"on":true,"name":"a","name":"b"})";
  EXPECT_EQ(read_record(repeated, strict).error().substr(0, 24), "duplicate field `name` a");
  EXPECT_EQ(read_record(repeated, last_wins)->name, "b");
}

}  // namespace
