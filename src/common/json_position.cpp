#include "common/json_position.h"

#include <variant>
#include <vector>

namespace velmaro::common {
namespace {

// The tree keeps no positions, so the path to the value is found in the tree
// and then followed through the text, which parsed and so has a valid shape.
// A key given twice holds its last value, so the scan follows the last one.
using PathStep = std::variant<std::string, std::size_t>;

// Depth is bounded by the parser's nesting limit.
bool pathTo(const OrderedJson& at, const OrderedJson* target, std::vector<PathStep>& path) {
  if (&at == target) return true;
  if (at.is_object()) {
    for (auto it = at.begin(); it != at.end(); ++it) {
      path.emplace_back(it.key());
      if (pathTo(it.value(), target, path)) return true;
      path.pop_back();
    }
  } else if (at.is_array()) {
    for (std::size_t i = 0; i < at.size(); ++i) {
      path.emplace_back(i);
      if (pathTo(at[i], target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

std::size_t skipBlanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the string literal that starts at t[i].
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at t[i].
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '"') return skipString(t, i);
  if (i < t.size() && (t[i] == '{' || t[i] == '[')) {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && skipBlanks(t, i) == i) ++i;
  return i;
}

// The offset of the member or element `step` of the object or array at
// t[at]; `at` itself when there is none.
std::size_t stepInto(std::string_view t, std::size_t at, const PathStep& step) {
  const bool object = t[at] == '{';
  std::size_t found = at;
  std::size_t index = 0;
  std::size_t i = skipBlanks(t, at + 1);
  while (i < t.size() && t[i] != '}' && t[i] != ']') {
    bool match = false;
    if (object) {
      if (t[i] != '"') break;
      const std::size_t end = skipString(t, i);
      const auto name = ParseJSON(t.substr(i, end - i));
      const auto* wanted = std::get_if<std::string>(&step);
      match = wanted != nullptr && name && *name == *wanted;
      i = skipBlanks(t, skipBlanks(t, end) + 1);  // past the ':'
    } else {
      const auto* wanted = std::get_if<std::size_t>(&step);
      match = wanted != nullptr && *wanted == index++;
    }
    if (match) found = i;
    i = skipBlanks(t, skipValue(t, i));
    if (i >= t.size() || t[i] != ',') break;
    i = skipBlanks(t, i + 1);
  }
  return found;
}

}  // namespace

std::size_t JSONOffsetOf(std::string_view text, const OrderedJson& root, const OrderedJson* value) {
  std::vector<PathStep> path;
  pathTo(root, value, path);
  std::size_t at = skipBlanks(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  for (const auto& step : path) {
    if (at >= text.size() || (text[at] != '{' && text[at] != '[')) break;
    at = stepInto(text, at, step);
  }
  return at;
}

}  // namespace velmaro::common
