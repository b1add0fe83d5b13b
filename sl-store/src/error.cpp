#include "sl_store/error.hpp"

#include <cstring>

namespace sl_store::error {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string SlStoreError::message() const { return "i/o error: " + os_error_text(os_errno); }

std::string SlStoreError::debug() const { return "Io(" + os_error_text(os_errno) + ")"; }

SlStoreError io_error(int errnum) { return SlStoreError{SlStoreError::Kind::Io, errnum}; }

}  // namespace sl_store::error
