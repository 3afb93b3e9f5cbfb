/*
 * Maps parsed JSON onto typed settings through lists of Field, each a key and a pointer to its
 * target. DecodeFile parses the text and hands the root to a callback, which uses DecodeObject and
 * DecodeSection to look up keys and store values. A type error travels back with a pointer to the
 * offending JSON value, which DecodeFile turns into a text position while the parsed tree still
 * exists. Separately, NoteUnknownKeys compares an object's keys with the known ones and suggests
 * the nearest.
 */
#include "config/decode.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/json_position.h"
#include "common/log.h"

namespace velmaro::config::detail {

namespace {

using common::OrderedJson;

// Lower-cases ASCII and folds the two non-ASCII letters whose simple case
// folding lands on an ASCII letter (U+017F long s -> 's', U+212A Kelvin sign
// -> 'k'), so every spelling that a case-insensitive match accepts compares
// equal to our all-ASCII key names.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // The two letters are matched by their UTF-8 bytes, C5 BF and E2 84 AA. The length tests come
    // first, so a sequence cut off at the end of the key is copied as it is.
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Decoded decodeField(const OrderedJson& v, const Field& f, const std::string& where) {
  // Each branch tests the JSON type before reading, and a refused value leaves the target as it
  // was.
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return TypeError(v, where, "string");
    **s = v.get<std::string>();
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (!v.is_boolean()) return TypeError(v, where, "bool");
    **b = v.get<bool>();
  } else if (auto* n = std::get_if<int64_t*>(&f.target)) {
    // Only an integer literal fits: 7.0, 7.5 and 1e2 are refused like "7".
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      // 9223372036854775807 still fits; one more would turn negative in the cast, so it is
      // refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(v, where, "int64");
      **n = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      **n = v.get<int64_t>();
    } else {
      return TypeError(v, where, "int64");
    }
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&f.target)) {
    if (!v.is_array()) return TypeError(v, where, "[]string");
    // Collected aside, so a wrong element leaves the old list whole. An empty array does replace
    // it.
    std::vector<std::string> items;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return TypeError(v[i], where + "[" + std::to_string(i) + "]", "string");
      items.push_back(v[i].get<std::string>());
    }
    **list = std::move(items);
  }
  return {};
}

// Edits (insert, delete, change one byte) that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // A single row of the distance table is kept: before pass i, row[j] is the distance between the
  // first i - 1 bytes of a and the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before being overwritten, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string_view> KeysOf(const std::vector<Field>& fields) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

void NoteUnknownKeys(const OrderedJson& obj, const std::vector<std::string_view>& known, const std::string& prefix,
                     std::vector<std::string>& warnings) {
  // The empty case has to leave here, as front() below needs at least one key.
  if (!obj.is_object() || known.empty()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string folded = foldKey(it.key());
    if (std::find(known.begin(), known.end(), folded) != known.end()) continue;
    std::string_view nearest = known.front();
    std::size_t best = editDistance(folded, nearest);
    for (const auto key : known) {
      // Strictly less, so the key listed first wins a tie. There is no upper limit: "lisen" is one
      // edit from "listen", but a key unlike all others gets a suggestion too.
      if (const std::size_t d = editDistance(folded, key); d < best) {
        best = d;
        nearest = key;
      }
    }
    warnings.push_back("WARNING: unknown key \"" + prefix + common::EscapeForLog(it.key()) +
                       "\" is ignored (did you mean \"" + prefix + std::string(nearest) + "\"?)");
  }
}

const OrderedJson* SectionOf(const OrderedJson& parent, std::string_view name) {
  // A wrong type gives null without an error here; DecodeSection is what reports it.
  if (!parent.is_object()) return nullptr;
  const OrderedJson* section = FindKey(parent, name);
  return section != nullptr && section->is_object() ? section : nullptr;
}

std::unexpected<TypeMismatch> TypeError(const OrderedJson& v, std::string_view where, std::string_view type) {
  // The pointer refers into the parsed tree, so v must be a node of it, not a temporary copy.
  return std::unexpected(TypeMismatch{"cannot unmarshal " + std::string(v.type_name()) + " into \"" +
                                          std::string(where) + "\" of type " + std::string(type),
                                      &v});
}

// Folds only the object's keys, so name must be lower case already, and obj must be an object.
// Without an exact match the last folded one counts: of "Listen" and "LISTEN", the later in the
// file.
const OrderedJson* FindKey(const OrderedJson& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const OrderedJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (foldKey(it.key()) == name) found = &it.value();
  }
  return found;
}

Decoded DecodeObject(const OrderedJson& obj, const std::vector<Field>& fields, const std::string& prefix) {
  // Stops at the first error; fields stored before it keep their new values.
  for (const auto& f : fields) {
    const OrderedJson* v = FindKey(obj, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (auto r = decodeField(*v, f, prefix + std::string(f.key)); !r) return r;
  }
  return {};
}

Decoded DecodeSection(const OrderedJson& parent, std::string_view name, const std::vector<Field>& fields,
                      const std::string& prefix) {
  const OrderedJson* section = FindKey(parent, name);
  if (section == nullptr || section->is_null()) return {};
  // Builds the path for messages: prefix "mewsconn." and name "webhook_relay" lead to
  // "mewsconn.webhook_relay.key".
  const std::string where = prefix + std::string(name);
  if (!section->is_object()) return TypeError(*section, where, "object");
  return DecodeObject(*section, fields, where + ".");
}

common::Result<void> DecodeFile(const std::string& text, const std::function<Decoded(const OrderedJson&)>& decode) {
  auto root = common::ParseOrderedJSON(text);
  if (!root) return common::Wrap("parse config file", root.error());
  // root stays alive through this block, which keeps the pointer in the error valid for the
  // position lookup.
  if (auto r = decode(*root); !r) {
    return common::Fail("parse config file: " + r.error().message + " at " +
                            common::TextPosition(text, common::JSONOffsetOf(text, *root, r.error().value)),
                        common::ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace velmaro::config::detail
