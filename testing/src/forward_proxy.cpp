/*
 * Runs an HTTP forward proxy on loopback that records each request and passes it on to loopback
 * addresses only. One thread accepts connections and gives each its own handler thread, which
 * parses the head, connects upstream and then copies bytes both ways. A CONNECT request becomes a
 * raw tunnel, while a plain request is rewritten for the origin server before it is sent. A single
 * stop descriptor, watched next to the sockets, ends all these threads when the proxy is
 * destroyed.
 */
#include "sl_testing/forward_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <string_view>
#include <thread>

#include "sockets.hpp"

namespace sl_testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The port of a loopback "host:port" authority, or 0 for any other host.
int loopback_port(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    // Testing the size before the next digit is added keeps the number far below the limit of an
    // int, however long the text is.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, int stop_fd) {
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    // There is no timeout: the stop descriptor is what wakes an idle relay.
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also set revents; recv then returns 0 or less, which ends the relay.
      if (fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // With two sockets, 1 - i is the index of the other side.
      detail::write_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  }
}

// An upstream_port of 0 marks a request that cannot be passed on, and handle() then answers 502.
struct Parsed {
  ProxiedRequest request;
  std::string forward_head;  // the request as sent upstream (plain requests)
  int upstream_port = 0;
};

// Reads the request line and headers; builds the origin-form request for a
// plain relay.
Parsed parse(const std::string& head) {
  Parsed p;
  std::size_t end = head.find("\r\n\r\n");
  // The cut keeps the line end of the last header but drops the blank line, so each line in rest
  // is closed by its own "\r\n".
  std::string_view rest(head.data(), end == std::string::npos ? head.size() : end + 2);
  std::size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
  std::size_t sp1 = line.find(' ');
  // If no blank was found, sp1 + 1 wraps around to 0 and this search is harmless; the next line
  // rejects both cases.
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return p;
  p.request.method = std::string(line.substr(0, sp1));
  p.request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string headers;
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view h = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(h.substr(0, colon));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The credentials are noted before the next line drops the header, since they are meant for
    // the proxy and must not reach the origin.
    if (name == "proxy-authorization") p.request.proxy_authorization = std::string(value);
    if (name.starts_with("proxy-") || name == "connection") continue;
    headers += std::string(h) + "\r\n";
  }
  if (p.request.method == "CONNECT") {
    // The target of a CONNECT is the bare "host:port", and nothing is forwarded for it, so
    // forward_head stays empty.
    p.upstream_port = loopback_port(p.request.target);
    return p;
  }
  std::string_view target = p.request.target;
  // A plain request to a proxy carries the full URL. Any other form leaves the port at 0.
  if (!target.starts_with("http://")) return p;
  target.remove_prefix(7);
  std::size_t slash = target.find('/');
  std::string_view authority = target.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  p.upstream_port = loopback_port(authority);
  // The client's own Connection header was left out above. Asking for a close makes the origin end
  // the connection after its response, and that is what ends the relay.
  p.forward_head =
      p.request.method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  return p;
}

}  // namespace

struct ForwardProxy::Impl {
  int listen_fd = -1;
  int stop_fd = -1;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<ProxiedRequest> requests;
  // Only the accepting thread adds to this, and the destructor reads it after joining that thread,
  // so it needs no lock.
  std::vector<std::thread> handlers;
  std::thread thread;

  void handle(int client) {
    Parsed p = parse(detail::read_head(client, stop_fd));
    {
      std::lock_guard lock(mutex);
      // Recording comes before the connection attempt, so refused requests show up in the list
      // too.
      requests.push_back(p.request);
    }
    int upstream = p.upstream_port == 0 ? -1 : detail::connect_loopback(p.upstream_port);
    if (upstream < 0) {
      detail::write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else if (p.request.method == "CONNECT") {
      // The tunnel is confirmed only once the upstream connection stands, because everything after
      // this answer is raw bytes.
      detail::write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      relay(client, upstream, stop_fd);
    } else {
      detail::write_all(upstream, p.forward_head);
      relay(client, upstream, stop_fd);
    }
    if (upstream >= 0) ::close(upstream);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }

  void serve() {
    // Bounded by the stop signal: the loop ends when the destructor fires it.
    while (detail::wait_readable(listen_fd, stop_fd, -1)) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handlers.emplace_back([this, fd] { handle(fd); });
    }
  }
};

ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = detail::listen_loopback(impl_->port);
  // Both descriptors must exist before the thread starts, since serve() reads them at once.
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(impl_->listen_fd, 0) << "cannot listen on loopback";
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->serve(); });
}

ForwardProxy::~ForwardProxy() {
  // The write makes the eventfd readable. The relays only poll it and do not read it, so one write
  // is enough to wake them all.
  std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  // The accepting thread goes first, because until it ends it may still add handlers. The
  // descriptors are closed last, as all these threads wait on them.
  impl_->thread.join();
  for (std::thread& t : impl_->handlers) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
}

int ForwardProxy::port() const { return impl_->port; }

std::string ForwardProxy::url() const { return "http://" + host_port(); }

std::string ForwardProxy::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ProxiedRequest> ForwardProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace sl_testing
