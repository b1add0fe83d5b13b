// The archive index of a subscribe record.json over arbitrary bytes. The
// index reader must agree with the JSON cursor on what is one JSON value: it
// says "not JSON" exactly when the cursor cannot skip the text as one value.
// The file-name key and the first instant of a time text run on the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sl_obs/record_reader.hpp"
#include "sl_obs/wis2/archive_index.hpp"
#include "sl_obs/wis2/first_instant.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool one_json_value(std::string_view text) {
  sl_obs::record::Reader reader(text);
  return reader.skip() && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto index = sl_obs::wis2::parse_archive_index(text);
  const bool not_json = !index && index.error().kind == sl_obs::wis2::IndexFault::NotJson;
  check(not_json != one_json_value(text));
  if (index) {
    for (const auto& [key, entry] : *index) check(key.size() <= size);
  }
  const std::string key = sl_obs::wis2::payload_key(text);
  check(key.size() <= size);
  check(key == text || key.find('/') == std::string::npos);
  (void)sl_obs::wis2::first_instant(text);
  return 0;
}
