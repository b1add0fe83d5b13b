/*
 * Sets up the listening side of the TLS test peers and the signal that ends it. A listener owns an
 * OpenSSL context, a loopback socket and an eventfd. An accept loop waits on the socket and the
 * eventfd together, so stop() can wake it from another thread without closing a descriptor still
 * in use.
 */
#include "tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "sockets.hpp"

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
  // The context takes its own references to the certificate and key, so the local ones are
  // released whether or not this succeeds. Freeing null is allowed.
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

TlsListener::TlsListener(const TlsIdentity& identity)
    : ctx(server_context(identity)),
      listen_fd(listen_loopback(port)),
      stop_fd(::eventfd(0, EFD_CLOEXEC)) {}

TlsListener::~TlsListener() {
  ::close(listen_fd);
  ::close(stop_fd);
  SSL_CTX_free(ctx);
}

// Adds one to the eventfd counter. Nothing here reads it back, so the descriptor stays readable:
// the signal is permanent and reaches every waiter, not just the first.
void TlsListener::stop() const {
  std::uint64_t one = 1;
  (void)!::write(stop_fd, &one, sizeof one);
}

// A zero timeout makes this a poll that does not block.
bool TlsListener::stopped() const { return wait_readable(stop_fd, -1, 0); }

int TlsListener::accept_next() const {
  // Bounded by the stop signal: the owner fires it before joining.
  while (wait_readable(listen_fd, stop_fd, -1)) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that left while queued, goes back to waiting instead of
    // ending the loop.
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace sl_testing::detail
