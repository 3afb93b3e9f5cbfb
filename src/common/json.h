#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
[[nodiscard]] Result<OrderedJson> ParseOrderedJSON(std::string_view text);
// "line L, column C" of a byte offset in `text`, counted as parse errors count
// them: both 1-based, the column in bytes.
std::string TextPosition(std::string_view text, std::size_t offset);

// Field readers, the one family every module reads JSON fields with. A field
// is looked up only in an object (any other `obj` has no fields) and taken
// only when it has the expected JSON type. Outside input is read leniently:
// a missing key, null or another type gives the default (or nullopt/nullptr).
//
// Data files that this system writes and reads back are read strictly: pass
// `wrongType`, and a field present with a type other than the expected one
// (null excepted) sets it, so the caller can tell that the file did not read
// back faithfully. A missing key or null never sets it.
std::string GetString(const Json& obj, std::string_view key, std::string_view def = "", bool* wrongType = nullptr);
// The text under `key`, or nullopt.
std::optional<std::string> GetText(const Json& obj, std::string_view key, bool* wrongType = nullptr);
bool GetBool(const Json& obj, std::string_view key, bool def, bool* wrongType = nullptr);
// Any JSON number.
double GetFloat(const Json& obj, std::string_view key, double def);
// The object or array under `key` (pointing into `obj`), or nullptr.
const Json* GetObject(const Json& obj, std::string_view key);
const Json* GetArray(const Json& obj, std::string_view key);
// The value under `key` whatever its type; null when missing.
Json GetAny(const Json& obj, std::string_view key);
// The elements of the array under `key` that are objects, others skipped;
// the pointers point into `obj`. No array: none.
std::vector<const Json*> GetObjects(const Json& obj, std::string_view key);
// GetString and GetAny moving the value out of `obj` instead of copying it
// (for large documents that are dropped afterwards).
std::string TakeString(Json& obj, std::string_view key, bool* wrongType = nullptr);
Json TakeAny(Json& obj, std::string_view key);

enum class JSONBodyRule {
  FirstValue,  // the first JSON value; text after it is ignored (a stream decoder's reading)
  WholeText,   // the whole body must be one JSON value
};

// A request's or reply's body as a JSON object: JSON null reads as an empty
// object; an empty body, text that is not JSON (nesting beyond kMaxJSONDepth
// included), or a value of another type gives nullopt.
std::optional<Json> ReadJSONObject(std::string_view body, JSONBodyRule rule = JSONBodyRule::FirstValue);

// The text unless it is empty, else the default.
std::string NonEmpty(std::string_view text, std::string_view def);

// Renders a JSON value as plain text: a string unchanged, a number in its
// shortest form (exponent form from 1e6 up and below 1e-4: 1000000 -> 1e+06),
// true/false, null as "<nil>", objects and lists as compact JSON.
std::string RenderValue(const Json& value);

}  // namespace velmaro::common
