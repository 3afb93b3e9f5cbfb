/*
 * Draws bytes from OpenSSL's generator and writes each as two hex digits, high half first; when
 * the generator reports failure, the caller gets an error instead.
 */
#include "common/random.h"

#include <vector>

#include <openssl/rand.h>

namespace velmaro::common {

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return Fail("random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace velmaro::common
