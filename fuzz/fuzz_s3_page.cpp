// The ListObjectsV2 page reader over arbitrary UTF-8 text, for a request with
// and without a prefix and a delimiter. An accepted page keeps the promises
// the listing walk and the download cache rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"

namespace s3 = sl_nexrad::s3;

namespace {

constexpr std::string_view kBucket = "noaa-nexrad-level2";

void check(bool ok) {
  if (!ok) std::abort();
}

void check_page(const s3::S3ListPage& page, std::string_view prefix,
                const std::optional<std::string>& delimiter) {
  check(page.next_token.has_value() == page.truncated);
  if (!delimiter) check(page.prefixes.empty());
  for (const auto& rolled : page.prefixes) check(rolled.starts_with(prefix));
  for (const auto& object : page.objects) {
    check(object.key.starts_with(prefix) && !object.key.ends_with('/'));
    check(!s3::key_localization_fault(object.key).has_value());
    check(!sl_nexrad::text::trim(object.last_modified).empty());
  }
}

void read_page(std::string_view body, std::string_view prefix,
               const std::optional<std::string>& delimiter) {
  auto page = s3::parse_s3_list_xml_with(body, kBucket, prefix, delimiter);
  if (page) check_page(*page, prefix, delimiter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)s3::key_localization_fault(body);
  if (!sl_nexrad::text::is_utf8(body)) return 0;  // the walk hands over UTF-8 bodies only
  read_page(body, "", std::nullopt);
  read_page(body, "2024/05/20/KTLX/", std::string("/"));
  return 0;
}
