#pragma once
// The server side of the test TLS peers: a context that presents one
// identity and sends no session tickets.

#include <openssl/ssl.h>

#include "sl_testing/test_ca.hpp"

namespace sl_testing::detail {

/// A server context for `identity` that sends no session tickets, so nothing
/// is left unread in the client's direction between answers. Never null
/// unless OpenSSL is out of memory; a bad identity fails each handshake.
SSL_CTX* server_context(const TlsIdentity& identity);

/// The listening half of a TLS test peer: a server context for one identity,
/// a loopback socket on a port the OS picks, and a stop signal. The owner
/// fires `stop()` and joins its threads; the destructor then closes all.
struct TlsListener {
  explicit TlsListener(const TlsIdentity& identity);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  /// Fires the stop signal; every wait on `stop_fd` then returns.
  void stop() const;
  /// Whether the stop signal has fired.
  bool stopped() const;
  /// The next accepted connection, or -1 once the stop signal fired.
  int accept_next() const;

  // `port` comes first: the socket's set-up writes it.
  int port = 0;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int stop_fd = -1;
};

}  // namespace sl_testing::detail
