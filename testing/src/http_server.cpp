#include "sl_testing/http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace sl_testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Answer {
  int status = 200;
  std::string body;
  Headers headers;
  std::optional<std::size_t> held_at;  ///< the body waits for release() there
};

// Loads the PEM certificate chain and key into the server's context and
// fixes the protocol versions.
bool setup_tls(SSL_CTX& ctx, const ServerTls& tls) {
  BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // A PEM text that does not parse leaves a null pointer, and the short circuit keeps it away from
  // the SSL_CTX calls.
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  // The context takes its own references, so the local ones are dropped on success and failure
  // alike; both free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (tls.min_version != 0 || tls.max_version != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(&ctx, 0);
    SSL_CTX_set_cipher_list(&ctx, "DEFAULT:@SECLEVEL=0");
  }
  // Comes after the DEFAULT list above because each call replaces the TLS 1.2 cipher list set
  // before it.
  if (!tls.tls12_ciphers.empty()) SSL_CTX_set_cipher_list(&ctx, tls.tls12_ciphers.c_str());
  if (tls.min_version != 0) SSL_CTX_set_min_proto_version(&ctx, tls.min_version);
  if (tls.max_version != 0) SSL_CTX_set_max_proto_version(&ctx, tls.max_version);
  return ok;
}

}  // namespace

// record() stores the names in lower case, so only the name asked for is folded here. With
// repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // Guards routes, requests and released. port is not covered: start() writes it before the
  // listening thread exists.
  mutable std::mutex mutex;
  std::map<std::string, Answer> routes;
  std::vector<RecordedRequest> requests;

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    // Requests that share a remote port normally came over the same kept-alive connection.
    r.remote_port = req.remote_port;
    r.arrived = std::chrono::steady_clock::now();
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(lower(n), v);
    // Locked only for the append; the record is built beforehand so that parallel requests hardly
    // wait for each other.
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }

  std::condition_variable released_cv;
  bool released = false;

  // The flag is never reset, so after one release() later held bodies pass straight through. After
  // a minute without it the body goes out anyway, so a forgotten release() cannot block a server
  // thread for good.
  void wait_released() {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::minutes(1), [this] { return released; });
  }

  // A body that goes out in pieces, waiting for release() at `at`.
  void hold(httplib::Response& res, std::string body, std::size_t at, const std::string& type) {
    // httplib calls the provider after handle() has returned, so the body needs shared ownership
    // that lives as long as the lambda.
    auto shared = std::make_shared<const std::string>(std::move(body));
    // An offset past the end becomes the body size. Such a body goes out whole without waiting,
    // since no byte is left to ask for at that offset.
    at = std::min(at, shared->size());
    res.set_content_provider(
        shared->size(), type,
        [this, shared, at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // With a 10-byte body and at = 4, the call for offset 0 writes at most bytes 0 to 3; the
          // call for offset 4 waits and then sends bytes 4 to 9.
          if (offset >= at) wait_released();
          const std::size_t end = offset < at ? at : shared->size();
          return sink.write(shared->data() + offset, std::min(length, end - offset));
        });
  }

  // Returns a copy, so the lock is not held while the response is built and a route can be
  // replaced meanwhile. The path must match exactly; an unknown one gives 404.
  Answer answer_for(const std::string& path) const {
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    if (it == routes.end()) return Answer{404, "not found", {}, std::nullopt};
    return it->second;
  }

  httplib::Server::HandlerResponse handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    Answer a = answer_for(req.path);
    res.status = a.status;
    std::string type = "application/octet-stream";
    for (const auto& [n, v] : a.headers) {
      // The content type is passed along with the body below, so it is taken out here instead of
      // being set as a second header.
      if (lower(n) == "content-type") {
        type = v;
      } else {
        res.set_header(n, v);
      }
    }
    if (a.held_at) {
      hold(res, std::move(a.body), *a.held_at, type);
    } else {
      res.set_content(a.body, type);
    }
    return httplib::Server::HandlerResponse::Handled;
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
}

HttpServer::HttpServer(const ServerTls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = true;
  ServerTls copy = tls;
  impl_->server =
      std::make_unique<httplib::SSLServer>([copy](SSL_CTX& ctx) { return setup_tls(ctx, copy); });
}

// release() comes first: a server thread still waiting in a held body would otherwise delay the
// join by up to a minute. The thread is not joinable if start() never ran or could not bind.
HttpServer::~HttpServer() {
  release();
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

// Call this before port(), base_url() or url(), since the port is 0 until the bind. The ASSERT
// macros return from here at the first failure.
void HttpServer::start() {
  Impl* impl = impl_.get();
  impl->server->set_pre_routing_handler(
      [impl](const httplib::Request& req, httplib::Response& res) {
        return impl->handle(req, res);
      });
  impl->server->set_keep_alive_timeout(2);
  impl->server->set_keep_alive_max_count(1000);
  impl->server->set_tcp_nodelay(true);  // no Nagle wait between head and body
  // The system picks a free port, so servers in parallel tests do not collide.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(impl->port, 0) << "cannot bind a loopback port";
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop() that comes before the loop runs is lost and the destructor would
  // wait for ever: return only once the server is accepting (bounded wait).
  for (int i = 0; i < 5000 && !impl->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(impl->server->is_running()) << "the loopback server did not start";
}

// A second call for the same path replaces the earlier answer.
void HttpServer::route(std::string path, int status, std::string body, Headers headers) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] =
      Answer{status, std::move(body), std::move(headers), std::nullopt};
}

void HttpServer::held_route(std::string path, std::string body, std::size_t at, Headers headers) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = Answer{200, std::move(body), std::move(headers), at};
}

// The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
// the notification.
void HttpServer::release() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

// The content is read once, now; later changes to the file are not served. An unreadable file
// records a test failure, but the route is still added.
void HttpServer::file(std::string path, const std::filesystem::path& file, Headers headers) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << file;
  std::ostringstream ss;
  ss << in.rdbuf();
  route(std::move(path), 200, ss.str(), std::move(headers));
}

void HttpServer::gzip(std::string path, std::string_view body, Headers headers) {
  headers.emplace_back("Content-Encoding", "gzip");
  route(std::move(path), 200, gzip_bytes(body), std::move(headers));
}

// With prefix "/r" and count 2, /r/0 leads to /r/1 and that to /r/2, which answers 200. A count of
// 0 leaves only /r/0 with the final answer.
void HttpServer::redirect_chain(const std::string& prefix, int count, int status) {
  for (int i = 0; i < count; ++i) {
    route(prefix + "/" + std::to_string(i), status, "",
          {{"Location", prefix + "/" + std::to_string(i + 1)}});
  }
  route(prefix + "/" + std::to_string(count), 200, "end of chain");
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::string gzip_bytes(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound() gives the worst-case size, so a single Z_FINISH call can complete the stream;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace sl_testing
