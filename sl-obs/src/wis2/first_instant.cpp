/*
 * Parses the text before the first slash, or all of it without one; unparsable text yields
 * nothing.
 */
#include "sl_obs/wis2/first_instant.hpp"

#include "sl_nexrad/text.hpp"

namespace sl_obs::wis2 {

std::optional<Instant> first_instant(std::string_view text) {
  const std::string_view start = text.substr(0, text.find('/'));
  auto parsed = sl_nexrad::s3::parse_time(sl_nexrad::text::trim(start));
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace sl_obs::wis2
