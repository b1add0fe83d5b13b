#pragma once
// The writer's fast line renderer and the number forms it writes in place.
// Only the writer and its tests use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sl_nexrad/time.hpp"

namespace sl_obs::table {

struct TableRow;

namespace detail {

using sl_nexrad::s3::Instant;

/// The room one number's text can take: the longest fixed-notation form of
/// a double (309 integer digits, or a fraction of 324 zeros and digits) with
/// its sign.
inline constexpr std::size_t kNumberRoom = 352;

/// Writes `value` with `decimals` (0 to 5) decimals at `p`, exactly as
/// sl_nexrad::text::append_fixed does, and returns the end; `p` must have
/// kNumberRoom bytes of room.
char* put_fixed(char* p, double value, int decimals);

/// Writes the shortest round-trip text of `value` at `p`, exactly as
/// sl_nexrad::text::append_shortest does, and returns the end; `p` must
/// have kNumberRoom bytes of room.
char* put_value(char* p, double value);

/// Appends rows' CSV lines (each with its line feed); it must agree byte
/// for byte with TableRow::append_csv_line. The leading columns (source to
/// longitude), the elevation and level, the valid time and the trailing
/// columns (nominal time to revision) of the last row are kept as text and
/// reused while the following rows repeat them, as the rows of one level,
/// report or file do.
class LineRenderer {
 public:
  void append(std::string& out, const TableRow& row);

 private:
  /// Renders again the kept columns that `row` does not repeat.
  void refresh(const TableRow& row);

  struct Leading {
    std::string source, station_id;
    std::uint64_t latitude = 0, longitude = 0;  ///< bit patterns
    bool operator==(const Leading&) const = default;
  };
  struct Place {
    std::uint64_t elevation = 0;
    std::optional<std::uint64_t> level;
    bool operator==(const Place&) const = default;
  };
  struct Trailing {
    std::optional<Instant> nominal_time, published_time, received_time;
    std::string revision;
    bool operator==(const Trailing&) const = default;
  };
  std::optional<Leading> leading_;
  std::string leading_text_;
  std::optional<Place> place_;
  std::string place_text_;
  std::optional<std::int64_t> valid_second_;
  std::string valid_text_;
  std::optional<Trailing> trailing_;
  std::string trailing_text_;
};

}  // namespace detail
}  // namespace sl_obs::table
