#pragma once

// The reading rules every configuration file of this program shares: keys
// matched without regard to case (an exact spelling preferred), absent and
// null keys keeping their default, a wrong JSON type an error naming the key
// path and both types, never the value.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmaro::config::detail {

// A value of the wrong JSON type. `value` points into the parsed tree, so
// the loader can add where the value stands in the file.
struct TypeMismatch {
  std::string message;
  const common::OrderedJson* value;
};
using Decoded = common::Expected<void, TypeMismatch>;

std::unexpected<TypeMismatch> TypeError(const common::OrderedJson& v, std::string_view where, std::string_view type);

// The value of `name` in `obj`: the key spelled exactly so wins; otherwise
// the last key in the file that matches without regard to case.
const common::OrderedJson* FindKey(const common::OrderedJson& obj, std::string_view name);

struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*> target;
};

// Applies the keys of one object; `prefix` leads the key paths of errors
// ("mewsconn."). Unknown keys are ignored.
Decoded DecodeObject(const common::OrderedJson& obj, const std::vector<Field>& fields, const std::string& prefix);
// The same for the object under `name` in `parent` (absent or null: nothing),
// with the key paths led by `prefix` and `name`.
Decoded DecodeSection(const common::OrderedJson& parent, std::string_view name, const std::vector<Field>& fields,
                      const std::string& prefix = "");

// The keys a list of fields reads.
std::vector<std::string_view> KeysOf(const std::vector<Field>& fields);

// Appends one warning line for each key of `obj` (an object; anything else
// is left alone) that matches none of `known` as FindKey matches, naming
// the nearest known key: "WARNING: unknown key \"<prefix><key>\" is ignored
// (did you mean \"<prefix><known>\"?)". Keys are outside text: shown escaped.
void NoteUnknownKeys(const common::OrderedJson& obj, const std::vector<std::string_view>& known,
                     const std::string& prefix, std::vector<std::string>& warnings);

// The object under `name` in `parent`, or null when it is absent or no object.
const common::OrderedJson* SectionOf(const common::OrderedJson& parent, std::string_view name);

// Parses `text` and runs `decode` over it; a type mismatch becomes "parse
// config file: <message> at line L column C".
common::Result<void> DecodeFile(const std::string& text,
                                const std::function<Decoded(const common::OrderedJson&)>& decode);

}  // namespace velmaro::config::detail
