/*
 * Computes SHA-256 digests as lower-case hex text: in one call over bytes in memory, over a whole
 * file, or step by step through a hasher that owns an OpenSSL context. The file form feeds the
 * step-by-step one, and both routes end in the same hex conversion, so equal bytes give equal
 * text. A hasher takes its updates in order and then one final call.
 */
#include "sl_nexrad/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace sl_nexrad::s3 {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xAF gives 'a' (10), then 'f' (15).
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::expected<std::string, int> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Sha256 hasher;
  std::string piece(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    // A signal can interrupt the read before any byte arrives; that is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the read's code is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (got == 0) break;
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hasher.hex_final();
}

bool is_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper-case digits are refused, since to_hex never writes them.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() {
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    assert(ok);
    (void)ok;
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher holds no Impl: it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex_final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return to_hex(md, len);
}

std::string hex_sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

}  // namespace sl_nexrad::s3
