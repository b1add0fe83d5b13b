// The WIS2 notification reader over arbitrary bytes, and every helper that
// turns notification texts into names, times and integrity verdicts: file
// names stay safe and bounded, the centre is a safe directory name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_obs/wis2/integrity.hpp"
#include "sl_obs/wis2/notification.hpp"

namespace wis2 = sl_obs::wis2;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool safe_name(const std::string& name) {
  if (name.empty() || name.size() > wis2::kMaxNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void names_of(std::string_view text) {
  check(safe_name(wis2::sanitise(text)));
  const wis2::TopicParts parts = wis2::topic_parts(text);
  check(safe_name(parts.centre) && parts.centre != "." && parts.centre != "..");
  (void)wis2::first_instant(text);
  check(safe_name(wis2::sanitise(wis2::payload_name(text, "d"))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  names_of(bytes);
  (void)wis2::verify_integrity("sha256", bytes, bytes);
  auto value = wis2::read_json(bytes);
  if (!value) return 0;
  const wis2::NotificationFields f = wis2::fields_of(*value);
  for (const auto* text : {&f.id, &f.data_id, &f.pubtime, &f.datetime, &f.href, &f.type}) {
    if (*text) names_of(**text);
  }
  if (f.integrity_method && f.integrity_value) {
    (void)wis2::verify_integrity(*f.integrity_method, *f.integrity_value, bytes);
  }
  return 0;
}
