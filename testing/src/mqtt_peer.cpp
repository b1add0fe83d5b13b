/*
 * Plays the broker's side of a scripted MQTT conversation over TLS, one connection at a time on a
 * background thread. Each connection goes through the handshake, scripted answers to CONNECT and
 * SUBSCRIBE, the remaining records, and the ending the script asks for. The script is set before
 * the thread starts and only read afterwards, while the server names and received bytes are shared
 * with the test thread under the mutex.
 */
#include "sl_testing/mqtt_peer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "sockets.hpp"
#include "tls_context.hpp"

namespace sl_testing {

namespace {

// The length of the complete packet at the front of `bytes`, or none.
std::optional<std::size_t> packet_length(const std::string& bytes) {
  // The length field follows the type byte, seven bits per byte, lowest first. For 10 80 01 (hex)
  // the length is 1 << 7 = 128 and ends at i = 2, so the total is 3 + 128 = 131 bytes. A field
  // still continuing after four bytes gives none, like an incomplete packet.
  std::size_t length = 0;
  for (std::size_t i = 1; i < 5 && i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    length |= static_cast<std::size_t>(b & 0x7F) << (7 * (i - 1));
    if ((b & 0x80) == 0) {
      const std::size_t total = i + 1 + length;
      if (bytes.size() < total) return std::nullopt;
      return total;
    }
  }
  return std::nullopt;
}

}  // namespace

struct MqttPeer::Impl : detail::TlsListener {
  explicit Impl(const TlsIdentity& identity) : TlsListener(identity) {}

  MqttScript script;
  mutable std::mutex mutex;
  std::vector<std::string> names;
  std::string bytes;
  std::thread thread;

  void write_record(SSL* ssl, const std::string& record) {
    if (!record.empty()) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
  }

  void end(SSL* ssl, int fd) {
    switch (script.end) {
      case MqttScript::End::Hold:
        // Bounded by the stop signal or the client leaving.
        while (!stopped()) {
          // Wakes every 100 ms so that the loop can check stopped() again.
          if (!detail::wait_readable(fd, stop_fd, 100)) continue;
          char buffer[4096];
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          std::lock_guard lock(mutex);
          bytes.append(buffer, static_cast<std::size_t>(n));
        }
        break;
      case MqttScript::End::CloseNotify:
        SSL_shutdown(ssl);
        break;
      // No close_notify goes out here; the client sees just the TCP connection close.
      case MqttScript::End::Close:
        break;
      case MqttScript::End::Reset: {
        // A linger time of zero makes the close() in serve() send a reset instead of an orderly
        // end.
        linger off{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        break;
      }
    }
  }

  // Reads and answers until the script ran; false when the client left.
  bool play(SSL* ssl, int fd) {
    // TLS reads need not line up with MQTT packets, so a partial packet stays here until the rest
    // arrives.
    std::string inbox;
    bool subscribed = false;
    while (!subscribed) {
      if (!detail::wait_readable(fd, stop_fd, 100)) {
        if (stopped()) return false;
        continue;
      }
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      inbox.append(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex);
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      while (std::optional<std::size_t> length = packet_length(inbox)) {
        // The packet type is the high half of the first byte: 0x10 gives 1 (CONNECT), 0x82 gives 8
        // (SUBSCRIBE).
        const int type = static_cast<unsigned char>(inbox[0]) >> 4;
        inbox.erase(0, *length);
        if (type == 1) write_record(ssl, script.on_connect);
        // With an empty on_subscribe the loop goes on reading until the client leaves or the peer
        // stops, so neither `after` nor end() is reached.
        if (type == 8 && !script.on_subscribe.empty()) {
          write_record(ssl, script.on_subscribe);
          subscribed = true;
        }
      }
    }
    for (const std::string& record : script.after) write_record(ssl, record);
    return true;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    timeval tv{5, 0};  // a client that stalls the TLS handshake is dropped
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mutex);
        // One entry per completed handshake, empty when the client sent no server name.
        names.emplace_back(name ? name : "");
      }
      if (play(ssl, fd)) end(ssl, fd);
    }
    SSL_free(ssl);
    ::close(fd);
    // OpenSSL's error queue belongs to the thread, so leftovers would be visible while the next
    // connection is served.
    ERR_clear_error();
  }

  void run() {
    for (int fd = accept_next(); fd >= 0; fd = accept_next()) serve(fd);
  }
};

// The context sends no session tickets: nothing is left unread in the
// client's direction when the script closes the connection.
MqttPeer::MqttPeer(TlsIdentity identity, MqttScript script)
    : impl_(std::make_unique<Impl>(identity)) {
  impl_->script = std::move(script);
  impl_->thread = std::thread([this] { impl_->run(); });
}

MqttPeer::~MqttPeer() {
  // run() returns only when accept_next() gives a negative descriptor, so the stop has to come
  // before the join.
  impl_->stop();
  impl_->thread.join();
}

int MqttPeer::port() const { return impl_->port; }

std::string MqttPeer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> MqttPeer::server_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->names;
}

std::string MqttPeer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes;
}

}  // namespace sl_testing
