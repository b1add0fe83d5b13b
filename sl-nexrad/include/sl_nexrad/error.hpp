#pragma once
// The suite's one error value: a complete sentence that main prints as is.

#include <expected>
#include <string>
#include <string_view>

namespace sl_nexrad::s3 {

/// A failure carrying one message text, printed as exactly that text.
/// HTTP answers of 400-599 also keep their status so callers can tell a
/// 404 or a 401/403 apart from other failures.
struct Error {
  std::string message;
  int http_status = 0;  ///< the status of a failing HTTP answer, else 0

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

/// Wraps a message into the common error value without changing it.
inline Error boxed_error(std::string message) { return Error{std::move(message)}; }

/// The same, ready to return from a function yielding Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(boxed_error(std::move(message)));
}

/// The error with "{what}: " before its message, its status kept: how a
/// caller names the file or URL that a lower layer's text does not.
inline Error concerning(std::string_view what, Error error) {
  error.message.insert(0, std::string(what) + ": ");
  return error;
}

}  // namespace sl_nexrad::s3
