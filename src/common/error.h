#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmaro::common {

// What an error stands for, where the place that makes it can tell.
enum class ErrorKind {
  Internal,         // a fault of this system or its machine (the default)
  InvalidInput,     // text that does not have the expected form: JSON, the configuration
  PeerRefused,      // a peer answered, with a status other than the expected success
  PeerUnreachable,  // no answer: connection refused, name not resolved, TLS failure
  TimeOut,          // no whole answer within the limit
};

// An error travelling as a value. Lower layers prefix context so the text
// reads outermost first, e.g. "TGT request failed: connection refused".
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
};

// std::expected whose value a caller cannot drop unseen: every function that
// returns one is [[nodiscard]] by its type. It converts from and to the
// std::expected it extends. Where ignoring an outcome is right, say why and
// cast it to void.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};

template <typename T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected(Error{std::move(message), kind});
}

// Wraps an inner error with a prefix: Wrap("read config file", e) -> "read config file: <e>".
// The kind stays the inner one's.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error{std::string(prefix) + ": " + inner.message, inner.kind});
}

}  // namespace velmaro::common
