#pragma once

#include <string>
#include <string_view>

namespace velmaro::common {

// Small byte-wise text helpers. "Space" and letter case are ASCII only: the
// texts they serve (protocol headers, tickets, error words) are ASCII.

// `text` without leading and trailing blanks, tabs and line breaks.
std::string TrimSpace(std::string_view text);
std::string ToLowerASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);

}  // namespace velmaro::common
