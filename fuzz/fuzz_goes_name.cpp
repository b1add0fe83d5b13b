// GOES naming over arbitrary text: satellite spellings, time tokens, product
// tokens, whole file names, buckets and hour folders. A parsed name keeps its
// numbers in their ranges and its times inside the instant's span.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_sat/goes.hpp"
#include "sl_sat/s3.hpp"

namespace goes = sl_sat::goes;
namespace chr = std::chrono;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whole seconds into the day, tenths included, lie inside one day and the
// instant carries nothing finer than a tenth.
void check_time(goes::Instant t) {
  const auto day = chr::floor<chr::days>(t);
  const auto into = t - day;
  check(into >= chr::nanoseconds(0) && into < chr::days(1));
  check(into.count() % 100'000'000 == 0);
  const int year = static_cast<int>(chr::year_month_day(day).year());
  check(year >= 1678 && year <= 2261);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const goes::GoesSatellite satellite = goes::GoesSatellite::parse(input);
  check(satellite == goes::GoesSatellite::parse(satellite.as_str()));
  if (auto t = goes::parse_goes_timestamp(input)) check_time(*t);
  const goes::ProductModeChannel pmc = goes::parse_product_mode_channel(input);
  check(pmc.product.size() <= input.size());
  if (auto name = goes::GoesAbiFilename::parse(input)) {
    check_time(name->scan_start);
    check_time(name->scan_end);
    check_time(name->created);
  } else {
    check(!name.error().message.empty());
  }
  if (auto bucket = sl_sat::s3::bucket_for_satellite(input)) {
    check(sl_sat::s3::is_bucket_name(*bucket));
    check(bucket->find('/') == std::string::npos);
  }
  const std::string prefix = sl_sat::s3::goes_hour_prefix(input, goes::Instant{});
  check(prefix.ends_with("/1970/001/00/"));
  return 0;
}
