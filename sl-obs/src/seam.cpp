/*
 * Formats instants as UTC text, readable or compact, and turns durations into seconds. The compact
 * forms drop the punctuation and append nanoseconds.
 */
#include "sl_obs/seam.hpp"

#include <cstdint>

namespace sl_obs::seam {

std::string seam_time(sl_nexrad::s3::Instant t) { return sl_nexrad::s3::format_utc(t); }

namespace {

// "%Y%m%d", `separator`, "%H%M%S" and the nanoseconds in 9 digits.
std::string compact(sl_nexrad::s3::Instant t, std::string_view separator) {
  const std::string full = sl_nexrad::s3::format_utc(t);  // YYYY-MM-DDTHH:MM:SS
  std::string out;
  for (char c : std::string_view(full).substr(0, 10))
    if (c != '-') out += c;
  out += separator;
  // Starts at 11 to pass over the `T` at index 10.
  for (char c : std::string_view(full).substr(11))
    if (c != ':') out += c;
  // floor rounds down before the epoch too, so the remainder is never negative.
  const auto nanos = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  std::string digits = std::to_string(nanos);
  // Pads to nine digits: 5000000 becomes 005000000.
  out.append(9 - digits.size(), '0');
  out += digits;
  return out;
}

}  // namespace

std::string compact_time_ns(sl_nexrad::s3::Instant t) { return compact(t, ""); }

std::string stamp_time_ns(sl_nexrad::s3::Instant t) { return compact(t, "T"); }

double seconds_of(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count();
  // Whole seconds and remainder are converted apart, as a large nanosecond count exceeds a
  // double's 53 bits.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return seconds_of(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start));
}

}  // namespace sl_obs::seam
