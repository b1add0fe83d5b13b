#pragma once
// SHA-256 taken on a thread of its own while the caller goes on with the
// same bytes: a table command hashes a file while it parses it, and the
// table writer hashes its text while it writes it.

#include <future>
#include <span>
#include <string>
#include <string_view>

#include "sl_nexrad/digest.hpp"

namespace sl_obs {

/// The 64 lower-case hex digits of the SHA-256 of the pieces joined, from
/// a thread of its own; computed at get() on the caller's thread instead
/// when no thread can be started. The pieces (and the span's own array)
/// must stay alive and unchanged until the future is done: its destructor
/// waits for the thread.
std::future<std::string> sha256_beside(std::span<const std::string_view> pieces);

/// The same, the hasher `so_far` fed with what came before the pieces.
std::future<std::string> sha256_beside(sl_nexrad::s3::Sha256 so_far,
                                       std::span<const std::string_view> pieces);

/// The same for one run of bytes.
std::future<std::string> sha256_beside(std::string_view bytes);

}  // namespace sl_obs
