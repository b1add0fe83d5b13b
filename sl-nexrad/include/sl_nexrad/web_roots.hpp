#pragma once
// The public web root certificates, embedded at build time from the CA
// bundle named by the SL_TRUST_BUNDLE build setting. Nothing reads the
// operating system's store at run time.

#include <string_view>

namespace sl_nexrad::s3 {

/// The embedded roots as PEM text (the bundle's bytes unchanged).
std::string_view web_roots_pem();

}  // namespace sl_nexrad::s3
