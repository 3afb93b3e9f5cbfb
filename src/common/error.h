#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmaro::common {

// An error travelling as a value. Lower layers prefix context so the text
// reads outermost first, e.g. "TGT request failed: connection refused".
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Wraps an inner error with a prefix: Wrap("read config file", e) -> "read config file: <e>".
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error{std::string(prefix) + ": " + inner.message});
}

}  // namespace velmaro::common
