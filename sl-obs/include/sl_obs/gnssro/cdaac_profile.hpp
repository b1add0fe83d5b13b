#pragma once
// The reader of one atmPrf member of a CDAAC daily tarball: whether it is a
// profile at all, whether its quality flag marks it bad, and otherwise its
// levels in metres, degrees, N-units and pascals with fill values as NaN.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sl_obs/gnssro/profile.hpp"

namespace sl_gnssro {

/// The member is no atmPrf profile.
struct NotAProfile {};
/// The member's quality flag marks it bad; the flag's trimmed text.
struct BadFlag {
  std::string flag;
};
/// The member cannot be decoded; the message names the member.
struct Unreadable {
  sl_nexrad::s3::Error error;
};

/// What one member is.
using CdaacOutcome = std::variant<NotAProfile, BadFlag, Unreadable, Profile>;

/// Whether a member of this name (its full path inside the tarball) is a
/// profile candidate: its base name begins with "atmPrf_".
bool is_profile_member(std::string_view name);

/// Decodes one member from its name (its full path inside the tarball) and bytes.
CdaacOutcome read_cdaac_profile(std::string_view name, std::string_view bytes);

/// "{receiver}-{transmitter}" from the fileStamp, or from the stamp in the
/// member's base name when there is none.
std::string cdaac_station_id(std::string_view member, const std::optional<std::string>& file_stamp);

/// The first element of a numeric global attribute; none for an absent,
/// text or empty one.
std::optional<double> attr_f64(const dataloft::File& file, std::string_view name);

}  // namespace sl_gnssro
