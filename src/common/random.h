#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace velmaro::common {

// `n` bytes from the cryptographic random source, as 2n lower-case hex digits.
[[nodiscard]] Result<std::string> RandomHex(std::size_t n);

}  // namespace velmaro::common
