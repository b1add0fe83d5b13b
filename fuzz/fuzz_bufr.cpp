// The BUFR decoder over arbitrary bytes: every buffer is decoded whole with
// decode_all and its first message with decode_with_partial. The items of a
// decoded buffer stay under the buffer's ceiling, and a first message that
// decode_all decodes is decoded the same by decode_with_partial.
//
// The ceiling is lowered to 100,000 items: a message of ten million items
// takes half a minute under the sanitizers, past the fuzzer's time-out,
// while the memory per item, which the real ceiling multiplies, is the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_obs/bufr/decoder.hpp"
#include "sl_obs/bufr/message.hpp"

namespace bufr = sl_obs::bufr;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t items_of(const bufr::Message& m) {
  std::uint64_t n = 0;
  for (const auto& subset : m.subsets) n += subset.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr bufr::DecodeLimits kLimits{.max_items = 100'000};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto all = bufr::decode_all(bytes, "fuzz", kLimits);
  std::uint64_t items = 0;
  if (all) {
    check(!all->empty());
    for (const bufr::Message& m : *all) items += items_of(m);
    check(items <= kLimits.max_items);
  }
  auto first = bufr::decode_with_partial(bytes, "fuzz", kLimits);
  if (first) {
    check(!first->subsets.empty());
    check(items_of(*first) <= kLimits.max_items);
    if (all) check(all->front().subsets == first->subsets);
  } else if (all) {
    std::abort();  // decode_all decoded the first message that decode_with_partial refused
  }
  return 0;
}
