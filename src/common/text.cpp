/*
 * Trims, lower-cases and compares text byte by byte without consulting the locale, so bytes
 * outside ASCII pass through unchanged, and turns hexadecimal digits into numbers.
 */
#include "common/text.h"

#include <algorithm>

namespace velmaro::common {
namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(kSpace);
  // Both indexes are inclusive, hence the + 1: for " a " first and last are both 1, and the length
  // is 1.
  return std::string(text.substr(first, last - first + 1));
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velmaro::common
