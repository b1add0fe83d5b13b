#pragma once
// The common error value as the BUFR decoder builds it.

#include <string>

#include "sl_nexrad/error.hpp"

namespace sl_obs {

/// The common error value carrying exactly `text`.
inline sl_nexrad::s3::Error err(std::string text) {
  return sl_nexrad::s3::boxed_error(std::move(text));
}

}  // namespace sl_obs
