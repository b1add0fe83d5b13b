#pragma once
// WIS2 time texts: a notification's times may be a single instant or an
// interval "start/end".

#include <optional>
#include <string_view>

#include "sl_nexrad/time.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Instant;

/// The first instant of a WIS2 time text: the text up to its first "/" (all
/// of it when there is none), trimmed of white space and read by
/// parse_time; none when parse_time refuses it.
std::optional<Instant> first_instant(std::string_view text);

}  // namespace sl_obs::wis2
