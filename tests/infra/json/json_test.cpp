// The parser's number and nesting rules and the writer's spellings.
#include "infra/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vq_infra::json {
namespace {

// Collapses a parse result into one string, "<ok>" on success or the error message, so each case
// is a single comparison.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  return v ? "<ok>" : v.error().message;
}

// 128 levels parse, and the 129th opening bracket is refused at its own column, 129. With 130
// levels the error still names column 129, the first bracket past the limit. An object counts as a
// level, leaving room for 127 arrays. A run of "{" fails at column 2 on the missing key before
// depth matters.
TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  EXPECT_TRUE(parse("{\"a\":" + nested(127) + "}"));
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(nested(130)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(std::string(200, '{')), "key must be a string at line 1 column 2");
}

// Integers keep their kind while they fit: the u64 maximum stays unsigned and the i64 minimum
// stays signed. One past either end becomes a double, as does any fraction or exponent. "-0" also
// becomes a double, so its sign survives.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto u = parse("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_number_unsigned());
  EXPECT_EQ(u->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  auto i = parse("-9223372036854775808");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->is_number_integer() && !i->is_number_unsigned());
  EXPECT_EQ(i->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  const struct {
    const char* text;
    double value;
  } floats[] = {{"18446744073709551616", 18446744073709551616.0},
                {"-9223372036854775809", -9223372036854775809.0},
                {"1e-400", 0.0},
                {"2.5E+3", 2500.0},
                {"0.1", 0.1}};
  for (const auto& f : floats) {
    auto v = parse(f.text);
    ASSERT_TRUE(v) << f.text;
    EXPECT_TRUE(v->is_number_float()) << f.text;
    EXPECT_EQ(v->get<double>(), f.value) << f.text;
  }
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_TRUE(minus_zero->is_number_float() && std::signbit(minus_zero->get<double>()));

  // Underflow such as 1e-400 reads as 0.0, but overflow is an error. Columns name the last
  // character read: "01" fails at the 1 in column 2, and text that stops inside a number reports
  // EOF at its last character.
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_error("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(parse_error("1."), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(parse_error("1.x"), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_error("-"), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(parse_error("-x"), "invalid number at line 1 column 2");
  EXPECT_EQ(parse_error("1e"), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(parse_error("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_error("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(parse_error("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(parse_error("{\"a\":1"), "EOF while parsing an object at line 1 column 6");
  EXPECT_EQ(parse_error("x"), "expected value at line 1 column 1");
}

// With a repeated key the later value wins, but the key keeps the place of its first occurrence,
// so "b" is still written before "a".
TEST(JsonParse, StringsAndRepeatedKeys) {
  auto v = parse(R"({"b":"\u00e9\ud83d\ude00\n","a":1,"b":2})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(to_string(*v), R"({"b":2,"a":1})");
  auto s = parse(R"("\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(parse_error(R"("\ud83d")"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse_error(R"("\ud83d\u0041")"), "lone leading surrogate in hex escape at line 1 column 13");
  EXPECT_EQ(parse_error(R"("\u12zz")"), "invalid escape at line 1 column 7");
  EXPECT_EQ(parse_error(R"("\u12")"), "EOF while parsing a string at line 1 column 6");
}

// Strings are scanned several bytes at a time: a quote, backslash, control
// character or byte above ASCII must be seen wherever it falls in a word.
TEST(JsonParse, StringsSeeEveryByteWhereverItFalls) {
  // Moves the special byte through offsets 0 to 19. A control character is reported at its own
  // column, before + 2. Invalid UTF-8 is reported at the closing quote, column 2 * before + 3; for
  // before = 0 the string "\xff" closes at column 3.
  for (std::size_t before = 0; before < 20; ++before) {
    const std::string lead(before, 'a');
    const std::string at = " at " + std::to_string(before);
    auto quoted = parse("[\"" + lead + "\",\"b\"]");
    ASSERT_TRUE(quoted) << at;
    EXPECT_EQ(to_string(*quoted), "[\"" + lead + "\",\"b\"]") << at;
    auto escaped = parse("\"" + lead + "\\n" + lead + "\"");
    ASSERT_TRUE(escaped) << at;
    EXPECT_EQ(escaped->get<std::string>(), lead + "\n" + lead) << at;
    EXPECT_EQ(parse_error("\"" + lead + "\x01xxxxxxxx\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(before + 2))
        << at;
    EXPECT_EQ(parse_error("\"" + lead + "\xff" + lead + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(2 * before + 3))
        << at;
    auto accented = parse("\"" + lead + "\xC3\xA9\"");
    ASSERT_TRUE(accented) << at;
    EXPECT_EQ(accented->get<std::string>(), lead + "\xC3\xA9") << at;
  }
}

// Whole numbers get ".0". The cases switch to exponent form at 1e16 for large values and at 1e-6
// for small ones, so 1e15 and 1e-5 are written out in full. NaN and infinity have no JSON spelling
// and become null.
TEST(JsonWrite, FloatSpellings) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {-0.0, "-0.0"},
               {0.0, "0.0"},
               {1.5, "1.5"},
               {0.1, "0.1"},
               {1e20, "1e20"},
               {1e16, "1e16"},
               {1e15, "1000000000000000.0"},
               {123456.789, "123456.789"},
               {1.2345678901234568e20, "1.2345678901234568e20"},
               {0.0001, "0.0001"},
               {1e-5, "0.00001"},
               {1e-6, "1e-6"},
               {1.5e-7, "1.5e-7"},
               {-2.5e300, "-2.5e300"},
               {5e-324, "5e-324"}};
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  EXPECT_EQ(to_string(Json(std::nan(""))), "null");
  EXPECT_EQ(to_string(Json(std::numeric_limits<double>::infinity())), "null");
}

// Keys keep insertion order, "/" and DEL are not escaped, and invalid UTF-8 becomes U+FFFD.
// or_null writes null for an empty optional, while set_if_present leaves the key out. The pretty
// writer indents by two spaces and keeps empty containers on one line.
TEST(JsonWrite, CompactOrderedEscaped) {
  Json v = Json::object();
  v["z"] = "q\"\\/\n\t\x01\x7f\xC3\xA9";
  v["a"] = Json::array({1, -2, 2.0, nullptr, true});
  v["m"] = Json::object();
  EXPECT_EQ(to_string(v), "{\"z\":\"q\\\"\\\\/\\n\\t\\u0001\x7f\xC3\xA9\",\"a\":[1,-2,2.0,null,true],\"m\":{}}");
  EXPECT_EQ(to_string(Json("bad\xFFtext")), "\"bad\xEF\xBF\xBDtext\"");
  Json record = Json::object();
  record["agent_id"] = or_null(std::optional<std::string>());
  record["app_id"] = or_null(std::optional<std::string>("a"));
  set_if_present(record, "left_out", std::optional<int>());
  set_if_present(record, "kept", std::optional<int>(3));
  EXPECT_EQ(to_string(record), R"({"agent_id":null,"app_id":"a","kept":3})");
  EXPECT_EQ(to_string_pretty(Json::parse(R"({"a":[1,{}],"b":[]})")), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace vq_infra::json
