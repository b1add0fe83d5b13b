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

}  // namespace sl_testing::detail
