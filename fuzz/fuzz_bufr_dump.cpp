// The BUFR decoder with the dump listing over arbitrary bytes: the first
// message is decoded (a refusal keeps the subsets read before it) and
// listed; every listing ends with a line feed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/tables.hpp"
#include "sl_obs/wis2/dump.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Listing more items than this would hold the listing and the items at
// once past the fuzzer's memory limit; such messages are decoded only.
constexpr std::size_t kListedItems = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& tables = sl_obs::bufr::Tables::get();
  const sl_obs::wis2::Decoded decoded = sl_obs::bufr::decode_with_partial(bytes, "fuzz");
  const auto& subsets = decoded ? decoded->subsets : decoded.error().subsets;
  std::size_t items = 0;
  for (const auto& subset : subsets) items += subset.size();
  if (items > kListedItems) return 0;
  std::string listing;
  sl_obs::wis2::append_listing(listing, "fuzz", decoded, tables);
  check(!listing.empty() && listing.back() == '\n');
  check(listing.starts_with("fuzz: "));
  return 0;
}
