#pragma once
// The digest check of a downloaded payload against the one a notification
// announces: strict Base64 in the standard or the URL-safe alphabet, then
// SHA-256, SHA-384 or SHA-512.

#include <optional>
#include <string>
#include <string_view>

namespace sl_obs::wis2 {

/// Canonical Base64 of `alphabet` (64 symbols): "=" padding exactly as the
/// length needs, unused bits of the last symbol zero, no white space. None
/// when the text is not that.
std::optional<std::string> strict_base64(std::string_view text, std::string_view alphabet);

/// True when `value` (Base64, standard alphabet first, then URL-safe)
/// decodes to the digest of `payload` by `method` ("sha256", "sha384" or
/// "sha512" in any ASCII case), false when it decodes to something else,
/// none when it decodes in neither alphabet or the method is another.
std::optional<bool> verify_integrity(std::string_view method, std::string_view value,
                                     std::string_view payload);

}  // namespace sl_obs::wis2
