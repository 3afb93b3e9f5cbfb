#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

#include <nlohmann/json.hpp>

namespace velmaro::common {

using Json = nlohmann::json;                 // objects keep keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep keys in insertion order

// The one JSON writer. House rules: invalid UTF-8 is replaced with U+FFFD,
// '<', '>' and '&' inside strings become \u003c, \u003e, \u0026, and a float
// with an integral value is written without ".0" (7.0 -> 7). indent < 0 gives
// compact text; otherwise each level is indented by `indent` blanks.
std::string WriteJSON(const Json& value, int indent = -1);
std::string WriteJSON(const OrderedJson& value, int indent = -1);

// A compact JSON reply body: WriteJSON plus a final line feed.
std::string JSONReply(const Json& value);
std::string JSONReply(const OrderedJson& value);

// Arrays and objects nested deeper than this make a text unparsable. Every
// parse of outside input (request bodies, peers' replies, data files read
// back, the configuration file) goes through the functions below, so no input
// can drive the recursive copy, write or compare of a tree into a stack
// overflow. 64 is far beyond anything this system exchanges (4 levels).
inline constexpr int kMaxJSONDepth = 64;
// The bound for the data files this system writes and reads back: they keep
// outside values (up to kMaxJSONDepth deep) inside a few levels of their own.
inline constexpr int kMaxStoredJSONDepth = 2 * kMaxJSONDepth;

// Parses a whole text as one JSON value; trailing text is an error. Invalid
// text, and nesting deeper than `maxDepth`, give nullopt: callers answer as
// they do for any text that is not JSON.
std::optional<Json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
// Parses the first JSON value of a text and ignores whatever follows it
// (a stream decoder's behaviour). Empty or invalid input, or nesting deeper
// than kMaxJSONDepth, gives nullopt.
std::optional<Json> ParseFirstJSON(std::string_view text);
// ParseJSON keeping the keys in file order, with the reason when the text
// does not parse: "parse error at line L, column C: <what went wrong>". The
// reason never quotes the text (a configuration file holds secrets).
Result<OrderedJson> ParseOrderedJSON(std::string_view text);
// "line L, column C" of a byte offset in `text`, counted as parse errors count
// them: both 1-based, the column in bytes.
std::string TextPosition(std::string_view text, std::size_t offset);

// Field readers: a value is taken only when it has the expected JSON type;
// any other type, or a missing key, or a non-object `obj`, gives `def`.
std::string GetString(const Json& obj, std::string_view key, std::string_view def = "");
bool GetBool(const Json& obj, std::string_view key, bool def);
double GetFloat(const Json& obj, std::string_view key, double def);
// The text unless it is empty, else the default.
std::string NonEmpty(std::string_view text, std::string_view def);

// Renders a JSON value as plain text: a string unchanged, a number in its
// shortest form (exponent form from 1e6 up and below 1e-4: 1000000 -> 1e+06),
// true/false, null as "<nil>", objects and lists as compact JSON.
std::string RenderValue(const Json& value);

}  // namespace velmaro::common
