#pragma once
// The atomic store's error type, and the one text form of an operating-system
// error that every message embedding one uses.

#include <string>
#include <system_error>

namespace sl_store::error {

/// The system's description of `errnum` followed by " (os error N)".
std::string os_error_text(int errnum);

/// The error of the atomic store. Its one variant, Io, carries the
/// underlying input/output error and reads "i/o error: {}".
struct SlStoreError {
  enum class Kind { Io };
  Kind kind = Kind::Io;
  int os_errno = 0;  ///< the underlying error number

  /// "i/o error: " and the system's text of the underlying error.
  std::string message() const;
  /// The diagnostic form: the variant's name and its field, "Io(...)".
  std::string debug() const;
  /// The underlying error.
  std::error_code cause() const { return {os_errno, std::generic_category()}; }
};

/// An Io error from an errno value.
SlStoreError io_error(int errnum);

}  // namespace sl_store::error
