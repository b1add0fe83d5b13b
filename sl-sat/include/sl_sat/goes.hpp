#pragma once
// GOES naming: satellites as the command line and file names spell them,
// ABI level-2 file names taken apart into product, scan mode, channel,
// satellite and three times. Pure text and time handling.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_sat::goes {

using sl_nexrad::s3::Instant;

/// A GOES satellite: one of the four the archive serves, or any other text.
class GoesSatellite {
 public:
  enum class Kind { G16, G17, G18, G19, Other };

  /// "G16", "GOES16" or "GOES-16" (and likewise 17 to 19) after trimming and
  /// upper-casing the ASCII letters; any other text is Other with that
  /// upper-cased text. Never fails.
  static GoesSatellite parse(std::string_view text);

  /// "G16" to "G19", or the carried text of Other.
  std::string_view as_str() const;
  Kind kind() const { return kind_; }

  /// The same one of the four, or both Other with equal texts.
  bool operator==(const GoesSatellite& other) const = default;

 private:
  GoesSatellite(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
  Kind kind_ = Kind::Other;
  std::string other_;  ///< empty unless Other
};

/// Why a GOES file name did not parse: one message, no underlying cause.
struct GoesParseError {
  std::string message;

  /// Exactly the message.
  const std::string& what() const { return message; }
  /// GoesParseError("...") with the message quoted and escaped.
  std::string debug() const;
  /// The suite's common error value carrying the same text.
  sl_nexrad::s3::Error to_error() const { return sl_nexrad::s3::boxed_error(message); }
  bool operator==(const GoesParseError&) const = default;
};

/// A parsed ABI level-2 file name. Times keep their tenths of a second.
struct GoesAbiFilename {
  std::string product;                  ///< without its mode and channel part: "ABI-L2-DMWF"
  std::optional<std::uint8_t> mode;     ///< 6 in "M6"
  std::optional<std::uint8_t> channel;  ///< 14 in "C14"; the band elsewhere
  GoesSatellite satellite = GoesSatellite::parse("");
  Instant scan_start;
  Instant scan_end;
  Instant created;

  /// Reads the last "/"-separated component of an object key or a local
  /// path: "OR_{product}_{satellite}_{start}_{end}_{created}[.nc]". Fails
  /// with the first missing field, then the first bad time token.
  static std::expected<GoesAbiFilename, GoesParseError> parse(std::string_view path);
};

/// The last component of a "/"-separated path, by the one rule of
/// sl_store::path_name::last_component.
std::optional<std::string_view> last_path_component(std::string_view path);

/// A time token: "s", "e" or "c", then year (4), day of year (3), hour,
/// minute, second (2 each) and tenths (1); bytes after those are ignored.
/// The error text names the whole token.
std::expected<Instant, std::string> parse_goes_timestamp(std::string_view token);

/// A product token taken apart: "ABI-L2-DMWF-M6C14" gives "ABI-L2-DMWF", 6, 14.
struct ProductModeChannel {
  std::string product;
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> channel;
  bool operator==(const ProductModeChannel&) const = default;
};

/// Splits a product token at its last "-M"; a number that is not 0 to 255
/// is absent. Never fails.
ProductModeChannel parse_product_mode_channel(std::string_view token);

}  // namespace sl_sat::goes
