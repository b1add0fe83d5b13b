#include "sl_obs/digest_beside.hpp"

#include <utility>

#include "sl_store/threads.hpp"

namespace sl_obs {

std::future<std::string> sha256_beside(sl_nexrad::s3::Sha256 so_far,
                                       std::span<const std::string_view> pieces) {
  // A thread when one can be had, else the work is done at get().
  return sl_store::threads::beside([pieces, digest = std::move(so_far)]() mutable {
    for (std::string_view piece : pieces) digest.update(piece);
    return digest.hex_final();
  });
}

std::future<std::string> sha256_beside(std::span<const std::string_view> pieces) {
  return sha256_beside(sl_nexrad::s3::Sha256(), pieces);
}

std::future<std::string> sha256_beside(std::string_view bytes) {
  return sl_store::threads::beside([bytes] { return sl_nexrad::s3::hex_sha256(bytes); });
}

}  // namespace sl_obs
