#include "common/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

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

}  // namespace

std::string WriteJSON(const Json& value, int indent) { return write(value, indent); }
std::string WriteJSON(const OrderedJson& value, int indent) { return write(value, indent); }
std::string JSONReply(const Json& value) { return write(value, -1) + "\n"; }
std::string JSONReply(const OrderedJson& value) { return write(value, -1) + "\n"; }

std::optional<Json> ParseJSON(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<Json> ParseFirstJSON(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return v;
}

std::string GetString(const Json& obj, std::string_view key, std::string_view def) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(def);
}

bool GetBool(const Json& obj, std::string_view key, bool def) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return def;
}

double GetFloat(const Json& obj, std::string_view key, double def) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_number()) return it->get<double>();
  }
  return def;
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
