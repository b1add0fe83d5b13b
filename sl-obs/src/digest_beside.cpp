/*
 * Hands the hex SHA-256 of the bytes to a task and returns its future; the task holds a view, so
 * the bytes must outlive it.
 */
#include "sl_obs/digest_beside.hpp"

#include "sl_nexrad/digest.hpp"
#include "sl_store/threads.hpp"

namespace sl_obs {

std::future<std::string> sha256_beside(std::string_view bytes) {
  return sl_store::threads::beside([bytes] { return sl_nexrad::s3::hex_sha256(bytes); });
}

}  // namespace sl_obs
