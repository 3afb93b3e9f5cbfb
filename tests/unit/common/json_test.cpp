#include "common/json.h"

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

TEST(FieldReaders, TakeOnlyTheExpectedType) {
  Json obj = *ParseJSON(R"({"s":"x","e":"","n":5,"b":true,"nul":null,"f":2.5})");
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

TEST(RenderValue, ShortestFormAndNil) {
  struct Case {
    const char* json;
    const char* want;
  };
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

}  // namespace
}  // namespace velmaro::common
