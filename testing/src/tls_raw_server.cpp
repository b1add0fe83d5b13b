/*
 * Serves scripted byte sequences over TLS, so tests can control exactly what a client receives and
 * when. One thread accepts connections and starts a thread for each; that thread completes the
 * handshake, then alternates between reading a request head and sending the next answer. The
 * request counter is shared by all connections, so answers are handed out in the order requests
 * arrive at the server. Shutdown fires the stop signal, joins the accept thread and then the
 * connection threads.
 */
#include "sl_testing/tls_raw_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sockets.hpp"
#include "tls_context.hpp"

namespace sl_testing {

// A negative stated uses the real body size. Any other value is sent as it is, so a body of "abc"
// with stated 10 leaves the client waiting for seven more bytes.
std::string raw_answer(int status, std::string_view body, long long stated) {
  const long long length = stated < 0 ? static_cast<long long>(body.size()) : stated;
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(body);
}

struct TlsRawServer::Impl : detail::TlsListener {
  explicit Impl(const TlsIdentity& identity) : TlsListener(identity) {}

  // Filled before the accept thread starts and not changed afterwards, so the connection threads
  // read it without a lock.
  std::vector<TlsRawAnswer> answers;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::vector<std::thread> served;
  std::thread thread;

  // Reads one request head; false when the client left or the server stops.
  // Bounded: at most 64 KiB, each wait 100 ms, checked against the stop.
  bool read_head(SSL* ssl, int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      // Bytes OpenSSL has already decrypted no longer make the socket readable, so SSL_pending is
      // asked first; waiting on the socket alone could stall with data in hand.
      if (SSL_pending(ssl) == 0 && !detail::wait_readable(fd, stop_fd, 100)) {
        if (stopped()) return false;
        continue;
      }
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    timeval tv{5, 0};  // a client that stalls the TLS handshake is dropped
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      // Counts completed handshakes only, not bare TCP connections.
      ++connections;
      while (read_head(ssl, fd)) {
        const int n = requests++;
        // The last answer repeats once the script runs out: with two answers, the third request
        // has n = 2 and gets index 1. The list must not be empty, or size() - 1 would wrap.
        const TlsRawAnswer& a = answers[std::min(static_cast<std::size_t>(n), answers.size() - 1)];
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        for (std::size_t i = 0; i < a.pieces.size(); ++i) {
          // The gap falls between pieces, never before the first. Stop does not interrupt these
          // sleeps, so the destructor waits them out.
          if (i > 0 && a.gap.count() > 0) std::this_thread::sleep_for(a.gap);
          const std::string& piece = a.pieces[i];
          // Each piece is a separate SSL_write and so starts its own TLS record. An empty piece
          // sends nothing but still costs its gap.
          if (!piece.empty()) SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
        }
        if (a.close) break;
      }
    }
    // SSL_set_fd leaves the socket with the caller, so freeing the session does not close it.
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }

  void run() {
    for (int fd = accept_next(); fd >= 0; fd = accept_next()) {
      std::lock_guard lock(mutex);
      served.emplace_back([this, fd] { serve(fd); });
    }
  }
};

TlsRawServer::TlsRawServer(const TlsIdentity& identity, std::vector<TlsRawAnswer> answers)
    : impl_(std::make_unique<Impl>(identity)) {
  // Ensures at least one answer, which the index in serve relies on.
  if (answers.empty()) answers.push_back(TlsRawAnswer{{raw_answer(200, "")}});
  impl_->answers = std::move(answers);
  impl_->thread = std::thread([this] { impl_->run(); });
}

TlsRawServer::~TlsRawServer() {
  impl_->stop();
  // The accept thread goes first: once it has ended, nothing can add to served, and the loop below
  // needs no lock.
  impl_->thread.join();
  for (std::thread& t : impl_->served) t.join();
}

int TlsRawServer::port() const { return impl_->port; }

std::string TlsRawServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int TlsRawServer::connections() const { return impl_->connections; }

int TlsRawServer::requests() const { return impl_->requests; }

}  // namespace sl_testing
