#pragma once
// The error and result types every step of sl_atms returns, and the one
// form of a failed system call on a file.

#include <expected>
#include <string>

#include "sl_nexrad/error.hpp"

namespace sl_atms {

using Error = sl_nexrad::s3::Error;
template <class T>
using Result = sl_nexrad::s3::Result<T>;
using sl_nexrad::s3::fail;

/// "{path}: {the system's text for err} (os error {err})".
std::unexpected<Error> os_failure(const std::string& path, int err);

}  // namespace sl_atms
