#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.h"

namespace velmaro::common {

// Where a value of a parsed tree stands in the text it was parsed from, for
// error texts that point into a file (pair it with TextPosition): the byte
// offset at which `value`, a node of `root`, begins in `text`. A UTF-8 byte
// order mark is skipped; a key given twice leads to its last occurrence, whose
// value the tree holds. `root` must have been parsed from `text`; a `value`
// outside the tree gives the offset of the root.
std::size_t JSONOffsetOf(std::string_view text, const OrderedJson& root, const OrderedJson* value);

}  // namespace velmaro::common
