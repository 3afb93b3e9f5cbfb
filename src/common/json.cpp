#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace velmaro::common {
namespace {

// A float the library would write with a trailing ".0" (and that an integer
// holds exactly).
bool isIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15; }

// True when some float in the tree is integral.
template <typename J>
bool hasIntegralFloat(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return isIntegral(v.template get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& child : v) {
        if (hasIntegralFloat(child)) return true;
      }
      return false;
    default:
      return false;
  }
}

template <typename J>
void integralFloatsToIntegers(J& v) {
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (isIntegral(d)) v = static_cast<int64_t>(d);
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) integralFloatsToIntegers(child);
  }
}

// '<', '>' and '&' occur in the dumped text only inside strings (keys
// included), so a byte-wise pass is exact.
std::string escapeMarkup(std::string text) {
  std::size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename J>
std::string write(const J& value, int indent) {
  auto dump = [indent](const J& v) { return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace); };
  if (hasIntegralFloat(value)) {
    J copy = value;
    integralFloatsToIntegers(copy);
    return escapeMarkup(dump(copy));
  }
  return escapeMarkup(dump(value));
}

std::string formatShortest(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::array<char, 64> buf{};
  // The shortest digits that round-trip, in scientific form, tell the exponent.
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string s(buf.data(), sci.ptr);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;  // already "1e+06" / "1.5e-05"
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

// The library's tree builder with a depth count: the parse stops at the
// first array or object past `maxDepth`, before the tree gets any deeper.
template <typename J>
class BoundedDOMParser : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  BoundedDOMParser(J& result, int maxDepth) : Base(result, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (depth_ == maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  const int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

// The library's message without its "[json.exception.parse_error.101] " tag
// and without the "; last read: '...'" excerpt of the input (and what
// follows it): "parse error at line 1, column 9: syntax error while parsing
// value - invalid literal".
std::string parseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (auto excerpt = what.find("; last read: "); excerpt != std::string_view::npos) what = what.substr(0, excerpt);
  return std::string(what);
}

// Where the nesting first goes past `maxDepth`, as the library counts lines
// and columns (1-based; the column counts bytes). Strings are skipped.
std::string tooDeepText(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return fmt::format("parse error at {}: nesting deeper than {} levels", TextPosition(text, at), maxDepth);
}

// One JSON value from `text`; with `strict` nothing but blanks may follow it.
// On failure `error` (when given) receives the reason, without any excerpt.
template <typename J>
std::optional<J> parseBounded(std::string_view text, bool strict, int maxDepth, std::string* error = nullptr) {
  J root;
  BoundedDOMParser<J> builder(root, maxDepth);
  if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict)) {
    if (error != nullptr) *error = builder.tooDeep() ? tooDeepText(text, maxDepth) : parseErrorText(builder.error());
    return std::nullopt;
  }
  return root;
}

}  // namespace

std::string WriteJSON(const Json& value, int indent) { return write(value, indent); }
std::string WriteJSON(const OrderedJson& value, int indent) { return write(value, indent); }
std::string JSONReply(const Json& value) { return write(value, -1) + "\n"; }
std::string JSONReply(const OrderedJson& value) { return write(value, -1) + "\n"; }

std::optional<Json> ParseJSON(std::string_view text, int maxDepth) {
  return parseBounded<Json>(text, /*strict=*/true, maxDepth);
}

std::optional<Json> ParseFirstJSON(std::string_view text) {
  return parseBounded<Json>(text, /*strict=*/false, kMaxJSONDepth);
}

Result<OrderedJson> ParseOrderedJSON(std::string_view text) {
  std::string error;
  auto value = parseBounded<OrderedJson>(text, /*strict=*/true, kMaxJSONDepth, &error);
  if (!value) return Fail(std::move(error), ErrorKind::InvalidInput);
  return std::move(*value);
}

std::string TextPosition(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const auto lastBreak = before.rfind('\n');
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t column = lastBreak == std::string_view::npos ? offset + 1 : offset - lastBreak;
  return fmt::format("line {}, column {}", line, column);
}

namespace {

// The value under `key` when it has the type `is` accepts. A value of another
// type, null excepted, sets `*wrongType` when it is given.
template <typename J>
J* fieldOf(J& obj, std::string_view key, bool (Json::*is)() const noexcept, bool* wrongType) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (((*it).*is)()) return &*it;
  if (wrongType != nullptr && !it->is_null()) *wrongType = true;
  return nullptr;
}

}  // namespace

std::string GetString(const Json& obj, std::string_view key, std::string_view def, bool* wrongType) {
  const Json* v = fieldOf(obj, key, &Json::is_string, wrongType);
  return v != nullptr ? v->get<std::string>() : std::string(def);
}

std::optional<std::string> GetText(const Json& obj, std::string_view key, bool* wrongType) {
  const Json* v = fieldOf(obj, key, &Json::is_string, wrongType);
  if (v == nullptr) return std::nullopt;
  return v->get<std::string>();
}

bool GetBool(const Json& obj, std::string_view key, bool def, bool* wrongType) {
  const Json* v = fieldOf(obj, key, &Json::is_boolean, wrongType);
  return v != nullptr ? v->get<bool>() : def;
}

double GetFloat(const Json& obj, std::string_view key, double def) {
  const Json* v = fieldOf(obj, key, &Json::is_number, nullptr);
  return v != nullptr ? v->get<double>() : def;
}

const Json* GetObject(const Json& obj, std::string_view key) { return fieldOf(obj, key, &Json::is_object, nullptr); }

const Json* GetArray(const Json& obj, std::string_view key) { return fieldOf(obj, key, &Json::is_array, nullptr); }

Json GetAny(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

std::vector<const Json*> GetObjects(const Json& obj, std::string_view key) {
  std::vector<const Json*> out;
  const Json* list = GetArray(obj, key);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    if (element.is_object()) out.push_back(&element);
  }
  return out;
}

std::string TakeString(Json& obj, std::string_view key, bool* wrongType) {
  Json* v = fieldOf(obj, key, &Json::is_string, wrongType);
  return v != nullptr ? std::move(v->get_ref<std::string&>()) : std::string();
}

Json TakeAny(Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : std::move(*it);
}

std::optional<Json> ReadJSONObject(std::string_view body, JSONBodyRule rule) {
  if (body.empty()) return std::nullopt;
  auto value = rule == JSONBodyRule::FirstValue ? ParseFirstJSON(body) : ParseJSON(body);
  if (!value) return std::nullopt;
  if (value->is_null()) return Json::object();
  if (!value->is_object()) return std::nullopt;
  return value;
}

std::string NonEmpty(std::string_view text, std::string_view def) { return std::string(text.empty() ? def : text); }

std::string RenderValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return formatShortest(value.get<double>());
    default:
      return write(value, -1);
  }
}

}  // namespace velmaro::common
