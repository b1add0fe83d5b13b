/*
 * Sends the same fixed bytes to each connection, whatever was asked, which allows broken or
 * unfinished HTTP replies. Helper functions build such scripts, and one thread accepts, reads,
 * replies and then closes or holds each socket in turn. An eventfd ends its waits when the
 * destructor writes to it.
 */
#include "sl_testing/raw_server.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sockets.hpp"

namespace sl_testing {

RawScript oversized_head(std::size_t bytes) {
  RawScript s;
  s.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  // The filler stops once the reply is longer than `bytes`, so the head always exceeds that size.
  // Numbering keeps the header names distinct.
  for (int i = 0; s.reply.size() <= bytes; ++i) {
    s.reply += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\r\n";
  }
  s.reply += "\r\nok";
  return s;
}

// With 10 stated and the body "abc", the client still expects 7 bytes when the connection closes.
RawScript short_body(std::size_t stated, std::string_view body) {
  RawScript s;
  s.reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stated) + "\r\n\r\n";
  s.reply += body;
  return s;
}

RawScript stalled_body(std::size_t stated, std::string_view body) {
  RawScript s = short_body(stated, body);
  // The socket stays open, so the client sees silence instead of an end.
  s.hold = true;
  return s;
}

struct RawServer::Impl {
  RawScript script;
  int listen_fd = -1;
  int stop_fd = -1;
  int port = 0;
  std::atomic<int> connections{0};
  // Only the serving thread uses this until the join; after that the destructor closes the
  // sockets.
  std::vector<int> held;
  std::thread thread;

  // What one read brings, after at most 5 s of silence.
  void read_some(int fd) {
    if (!detail::wait_readable(fd, stop_fd, 5000)) return;
    char buf[4096];
    (void)!::recv(fd, buf, sizeof buf, 0);
  }

  void serve() {
    // Bounded by the stop signal: the loop ends when the destructor fires it.
    while (detail::wait_readable(listen_fd, stop_fd, -1)) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      // The request is read before the reply because closing a socket with unread input can reset
      // the connection and lose the reply.
      if (script.http) {
        detail::read_head(fd, stop_fd);
      } else {
        read_some(fd);
      }
      detail::write_all(fd, script.reply);
      if (script.hold) {
        held.push_back(fd);
      } else {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }
  }
};

RawServer::RawServer(RawScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->listen_fd = detail::listen_loopback(impl_->port);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(impl_->listen_fd, 0) << "cannot listen on loopback";
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->serve(); });
}

RawServer::~RawServer() {
  // An eventfd takes an 8-byte value. Nobody reads it back, so it stays readable and later waits
  // end at once too.
  std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  impl_->thread.join();
  for (int fd : impl_->held) ::close(fd);
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int RawServer::connections() const { return impl_->connections.load(); }

}  // namespace sl_testing
