// The GOES listing's tag search over arbitrary bodies: the Contents cut, the
// entity decoding and the continuation token. Every listed key is non-empty
// and no decoded text is longer than the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_sat/s3.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& object : sl_sat::s3::page_objects(body)) {
    check(!object.key.empty());
    check(object.key.size() <= size && object.last_modified.size() <= size);
  }
  for (std::string_view tag : {"NextContinuationToken", "Key", "Size"}) {
    if (auto text = sl_sat::s3::extract_xml_tag(body, tag)) check(text->size() <= size);
  }
  (void)sl_sat::s3::cached_object_path("/c", "noaa-goes16", body);
  return 0;
}
