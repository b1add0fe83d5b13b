#pragma once
// SHA-256 taken on a thread of its own while the caller goes on with the
// same bytes: a table command hashes a file while it parses it.

#include <future>
#include <string>
#include <string_view>

namespace sl_obs {

/// The 64 lower-case hex digits of the SHA-256 of the bytes, from a thread
/// of its own; computed at get() on the caller's thread instead when no
/// thread can be started. The bytes must stay alive and unchanged until the
/// future is done: its destructor waits for the thread.
std::future<std::string> sha256_beside(std::string_view bytes);

}  // namespace sl_obs
