#include "tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace sl_testing::detail {

namespace {

bool load_identity(SSL_CTX* ctx, const TlsIdentity& identity) {
  BIO* cert_bio =
      BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

SSL_CTX* server_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  load_identity(ctx, identity);
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

}  // namespace sl_testing::detail
