/*
 * Pins down the JSON helpers with inputs and exact results: how values are written, which texts
 * the parsers accept, how typed fields are read, how a value is rendered as plain text and where a
 * parsed value sits in its source. Table tests run their rows through one loop, with SCOPED_TRACE
 * naming the failing row. Limits and messages are compared exactly, so a change to either shows up
 * here.
 */
#include "common/json.h"

#include <string>

#include "common/json_position.h"

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

TEST(WriteJSON, HouseRules) {
  struct Case {
    const char* name;
    Json value;
    int indent;
    std::string want;
  };
  const Case kCases[] = {
      {"markup escaped in values and keys", Json{{"<k>", "a&b<c>"}}, -1,
       R"({"\u003ck\u003e":"a\u0026b\u003cc\u003e"})"},
      {"keys in byte order", Json{{"b", 1}, {"B", 2}, {"a", 3}}, -1, R"({"B":2,"a":3,"b":1})"},
      {"integral float without .0", Json{{"rate", 100.0}, {"r", 66.7}}, -1, R"({"r":66.7,"rate":100})"},
      {"invalid UTF-8 replaced", Json(std::string("a\xff")), -1, "\"a\xEF\xBF\xBD\""},
      {"two-space indent, empty object on one line", Json{{"m", Json::object()}}, 2, "{\n  \"m\": {}\n}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteJSON(c.value, c.indent), c.want);
  }
  EXPECT_EQ(JSONReply(Json{{"a", 1}}), "{\"a\":1}\n");
  // OrderedJson keeps insertion order, so z stays ahead of a here, while the Json rows above come
  // out sorted by key.
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = "<";
  EXPECT_EQ(WriteJSON(ordered), R"({"z":1,"a":"\u003c"})");
}

TEST(ParseJSON, WholeTextVersusFirstValue) {
  EXPECT_FALSE(ParseJSON("{} x"));
  EXPECT_FALSE(ParseJSON(""));
  ASSERT_TRUE(ParseFirstJSON("{\"a\":1} trailing"));
  EXPECT_EQ((*ParseFirstJSON("{\"a\":1} trailing"))["a"], 1);
  EXPECT_FALSE(ParseFirstJSON(""));
  EXPECT_FALSE(ParseFirstJSON("{bad"));
}

// Puts depth opening marks before as many closing ones: nested(2) is "[[]]". The text is built in
// loops, not by recursion, so 200,000 levels cost no stack here.
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// A body nested 200,000 deep once overflowed the stack when its tree was
// copied or written; every parser stops at the limit instead.
TEST(ParseJSON, NestingLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // The object is a level of its own: with the limit at 64 this makes 65 levels and must fail,
  // while the row with one array fewer lands exactly on 64.
  const std::string deepTail = "{\"a\":" + nested(kMaxJSONDepth) + "}";
  // The string row holds an escaped quote followed by a bracket, so a depth count that took the
  // escaped quote for the end of the string would go wrong.
  const Case kCases[] = {
      {"arrays at the limit", nested(kMaxJSONDepth), true},
      {"arrays one past the limit", nested(kMaxJSONDepth + 1), false},
      {"objects one past the limit", "[" + nested(kMaxJSONDepth, "{\"k\":", "}") + "]", false},
      {"object holding arrays at the limit", "{\"a\":" + nested(kMaxJSONDepth - 1) + "}", true},
      {"object holding arrays past the limit", deepTail, false},
      {"brackets inside strings do not count", "[\"" + nested(200'000) + "\\\"[\"]", true},
      {"siblings do not add up", "[" + nested(kMaxJSONDepth - 1) + "," + nested(kMaxJSONDepth - 1) + "]", true},
      {"200,000 levels, unterminated", std::string(200'000, '['), false},
      {"200,000 levels", nested(200'000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseJSON(c.text).has_value(), c.parses);
    // Trailing text is added because ParseFirstJSON permits it; the depth limit has to give the
    // same answer in the three parsers.
    EXPECT_EQ(ParseFirstJSON(c.text + " trailing").has_value(), c.parses);
    EXPECT_EQ(ParseOrderedJSON(c.text).has_value(), c.parses);
  }
  // Data files read back allow room for outside values kept inside them.
  EXPECT_TRUE(ParseJSON(nested(kMaxStoredJSONDepth), kMaxStoredJSONDepth));
  EXPECT_FALSE(ParseJSON(nested(kMaxStoredJSONDepth + 1), kMaxStoredJSONDepth));
}

TEST(ParseOrderedJSON, KeepsOrderAndNeverQuotesTheText) {
  auto ordered = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "z");

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Columns count from 1. In the first row the unfinished string's last character is column 26, so
  // the error points one past it, at 27. In the last row six characters come before the brackets
  // and the object is level 1, so the 64th bracket, at column 6 + 64 = 70, opens level 65.
  const Case kCases[] = {
      {"cut inside a string", "{\n  \"api_key\": \"sk-live-4f9a",
       "parse error at line 2, column 27: syntax error while parsing value - invalid string: missing closing quote"},
      {"bad literal", "{\"password\": s3cret}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"trailing text", "{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal"},
      {"missing separator", "{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
      {"too deep", "{\n \"a\": " + nested(kMaxJSONDepth),
       "parse error at line 2, column 70: nesting deeper than 64 levels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOrderedJSON(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.want);
  }
}

TEST(FieldReaders, TakeOnlyTheExpectedType) {
  Json obj = *ParseJSON(R"({"s":"x","e":"","n":5,"b":true,"nul":null,"f":2.5})");
  // The fallback stands in for a missing key, null or another type, but not for empty text: "e" is
  // present and gives "" rather than "d".
  EXPECT_EQ(GetString(obj, "s", "d"), "x");
  EXPECT_EQ(GetString(obj, "e", "d"), "");
  EXPECT_EQ(GetString(obj, "n", "d"), "d");
  EXPECT_EQ(GetString(obj, "nul", "d"), "d");
  EXPECT_EQ(GetString(obj, "missing", "d"), "d");
  EXPECT_EQ(GetString(Json::array(), "s", "d"), "d");
  EXPECT_TRUE(GetBool(obj, "b", false));
  EXPECT_FALSE(GetBool(obj, "s", false));
  EXPECT_EQ(GetFloat(obj, "f", 1), 2.5);
  EXPECT_EQ(GetFloat(obj, "n", 1), 5);
  EXPECT_EQ(GetFloat(obj, "s", 1), 1);
  EXPECT_EQ(NonEmpty("", "Guest"), "Guest");
  EXPECT_EQ(NonEmpty("Ann", "Guest"), "Ann");
}

// Data files read back: only a present value of another type than expected
// marks the file; a missing key and null read as empty without a mark.
TEST(FieldReaders, StrictReadingMarksOnlyAnotherType) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> text;  // GetText of "k"
    bool marked;
  };
  // A document that is not an object counts as having no such key, so ["k"] goes unmarked; a
  // caller that needs an object has to test for it.
  const Case kCases[] = {
      {"text", R"({"k":"x"})", "x", false},
      {"empty text", R"({"k":""})", "", false},
      {"missing", R"({})", std::nullopt, false},
      {"null", R"({"k":null})", std::nullopt, false},
      {"number", R"({"k":5})", std::nullopt, true},
      {"object", R"({"k":{}})", std::nullopt, true},
      {"not an object", R"(["k"])", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json obj = *ParseJSON(c.json);
    bool marked = false;
    EXPECT_EQ(GetText(obj, "k", &marked), c.text);
    EXPECT_EQ(marked, c.marked);
    // Reset before the next reader, so that a mark left by the previous one cannot pass for its
    // own.
    marked = false;
    EXPECT_EQ(GetString(obj, "k", "", &marked), c.text.value_or(""));
    EXPECT_EQ(marked, c.marked);
    marked = false;
    EXPECT_EQ(TakeString(obj, "k", &marked), c.text.value_or(""));
    EXPECT_EQ(marked, c.marked);
  }
  bool marked = false;
  EXPECT_FALSE(GetBool(*ParseJSON(R"({"b":"true"})"), "b", false, &marked));
  EXPECT_TRUE(marked) << "a flag written as text";
}

TEST(FieldReaders, ContainersAndAnyValue) {
  Json obj = *ParseJSON(R"({"o":{"a":1},"l":[{"x":1},2,{"y":2},null],"s":"t","nul":null})");
  ASSERT_NE(GetObject(obj, "o"), nullptr);
  EXPECT_EQ(*GetObject(obj, "o"), Json({{"a", 1}}));
  EXPECT_EQ(GetObject(obj, "l"), nullptr);
  EXPECT_EQ(GetArray(obj, "o"), nullptr);
  ASSERT_NE(GetArray(obj, "l"), nullptr);
  // Of the four elements, those at index 0 and 2 are objects, so objects[1] must be the address of
  // element 2 itself and not of a copy. Such pointers are good only while obj lives and is not
  // changed.
  const auto objects = GetObjects(obj, "l");
  ASSERT_EQ(objects.size(), 2U) << "elements that are not objects are skipped";
  EXPECT_EQ(objects[1], &(*GetArray(obj, "l"))[2]) << "pointers into the document";
  EXPECT_TRUE(GetObjects(obj, "o").empty());
  EXPECT_TRUE(GetObjects(Json::array(), "l").empty());

  EXPECT_EQ(GetAny(obj, "s"), Json("t"));
  EXPECT_TRUE(GetAny(obj, "missing").is_null());
  EXPECT_TRUE(GetAny(Json("s"), "s").is_null());
  EXPECT_EQ(TakeAny(obj, "o"), Json({{"a", 1}}));
  EXPECT_TRUE(TakeAny(obj, "missing").is_null());
}

TEST(RenderValue, ShortestFormAndNil) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Numbers take the exponent form from a million up and below 0.0001: 123456 stays plain, 1000000
  // becomes 1e+06. Text comes out without quotes, while arrays are written as JSON.
  const Case kCases[] = {
      {"101", "101"},
      {"12.5", "12.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-3", "-3"},
      {"true", "true"},
      {"null", "<nil>"},
      {"\"  x \"", "  x "},
      {"[1,\"a\"]", "[1,\"a\"]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(RenderValue(*ParseJSON(c.json)), c.want);
  }
}

// Error texts point into the file: the offset must follow the text's own
// layout (strings holding brackets, a repeated key, a byte order mark).
TEST(JSONOffsetOf, FindsTheValueInTheText) {
  // The first "a" holds a string of brackets and is replaced in the tree by the second, so a
  // search that counts brackets blindly or takes the first match goes wrong.
  const std::string text =
      "\xEF\xBB\xBF {\"a\": [1, {\"b\": \"],}\"}], \"a\": [2, {\"c\": 0, \"b\": true}],\n \"d\": null}";
  auto root = ParseOrderedJSON(text);
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    const OrderedJson* value;
    std::size_t want;
  };
  // The values are addresses inside root, so root must stay unchanged while they are used. The
  // keys looked up exist already; operator[] on a missing key would insert it and could move its
  // neighbours.
  const Case kCases[] = {
      {"the root after the mark and blanks", &*root, text.find('{')},
      {"a repeated key's last value", &(*root)["a"][1]["b"], text.find("true")},
      {"an array element", &(*root)["a"][0], text.find("2,")},
      {"past a line break", &(*root)["d"], text.find("null")},
      {"not in the tree", nullptr, text.find('{')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONOffsetOf(text, *root, c.value), c.want);
  }
  EXPECT_EQ(TextPosition(text, JSONOffsetOf(text, *root, &(*root)["d"])), "line 2, column 7");
}

}  // namespace
}  // namespace velmaro::common
