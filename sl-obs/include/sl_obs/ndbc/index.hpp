#pragma once
// The NDBC realtime2 index page: which platform files it links to.

#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_obs::ndbc {

/// The label of the index in download messages.
inline constexpr std::string_view kIndexLabel = "NDBC realtime2 index";

/// The distinct platform file names the index links to (href="ID.txt",
/// ID of ASCII letters and digits), ascending by byte value. Fails with
/// "the realtime2 index names no platform file; the layout changed".
sl_nexrad::s3::Result<std::vector<std::string>> realtime2_names(std::string_view index);

/// Whether a link value is a platform file name: ASCII letters and digits,
/// at least one, followed by ".txt".
bool is_platform_file_name(std::string_view value);

}  // namespace sl_obs::ndbc
