/*
 * Opens a TLS connection to an MQTT broker and drives it to a subscribed state. `handshake` is the
 * entry: it checks the broker text and the filters, then runs `connect`, `finish_tls`, `send` and
 * `wait_for`, each step needing the one before it. Bytes read by `poll` gather in the session's
 * `pending` until they form whole packets. Packets that arrive around an awaited answer are put in
 * `early`, which `poll` serves before it reads the socket again, so arrival order is kept.
 */
#include "broker.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"

namespace sl_wis2 {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;
using sl_store::error::os_error_text;

namespace {

// The reason of the earliest queued OpenSSL error, or `fallback`; the queue
// is cleared.
std::string openssl_text(std::string_view fallback = "unknown TLS error") {
  unsigned long code = ERR_get_error();
  // Leftover entries would be taken for the cause of a later failure, since SSL_get_error looks at
  // this queue too.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The text of a failed TLS call: a certificate that did not verify names
// the verifier's reason, a socket failure the system's text.
std::string tls_failure(SSL* ssl, int ret, int saved_errno) {
  // Asked first, because SSL_get_error looks at the error queue that openssl_text empties below.
  const int kind = SSL_get_error(ssl, ret);
  if (kind == SSL_ERROR_SSL) {
    const long verify = SSL_get_verify_result(ssl);
    std::string reason = openssl_text();
    if (verify != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verify));
    return reason;
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "the peer closed the TLS session";
  if (saved_errno != 0) return os_error_text(saved_errno);
  if (kind == SSL_ERROR_SYSCALL) return openssl_text("unexpected end of the stream");
  return openssl_text();
}

// inet_pton needs a terminated string, hence the copy, and takes the four-part dotted form alone:
// "10.1" is refused.
bool is_ipv4(std::string_view name) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(name).c_str(), &address) == 1;
}

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The first failure sticks in `failed_errno` and turns later calls into no-ops, so the caller
// checks once after several calls. The wait is split into whole seconds and the rest: 500 ms is
// 500,000 microseconds and gives 0 and 500,000, while 20 s gives 20 and 0. To the socket a wait of
// zero means no time-out at all.
void set_timeout(int fd, int option, std::chrono::microseconds wait, int& failed_errno) {
  if (failed_errno != 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) failed_errno = errno;
}

using sl_obs::seam::seconds_since;

// The trust store: every certificate of the PEM text, nothing else.
Result<X509_STORE*> store_of(std::string_view roots_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return fail("TLS versions: " + openssl_text());
  // The BIO reads straight from the caller's text without copying it, so the text must stay alive
  // until the loop is done.
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the one made by the read is dropped right after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  return store;
}

// While it lives, a write to a connection the peer has closed fails with
// EPIPE instead of raising SIGPIPE, which would end the process: the signal
// is blocked on this thread and one that the write raised is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting did not come from a write made under this guard; the
    // destructor must leave it pending, so it is noted before any write.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // The order matters: the raised signal is consumed while still blocked, since restoring the
    // old mask first would deliver it. The zero time-out makes sigtimedwait return at once; it is
    // repeated only when another signal interrupts it.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

std::optional<std::string> server_name_fault(std::string_view name) {
  if (is_ipv4(name)) return std::nullopt;
  if (name.empty() || name.size() > 253) return "not a DNS name of 1 to 253 characters";
  bool all_digits_and_dots = true;
  std::size_t start = 0;
  // The test is `<=` so that a trailing dot is seen: for "a." the start reaches 2, the size of the
  // name, and the empty last label is refused. For "a.bc" the labels start at 0 and 2, and a start
  // of 5 ends the loop.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty()) return "empty DNS label";
    if (label.size() > 63) return "DNS label longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "DNS label begins or ends with \"-\"";
    for (char c : label) {
      if (!dns_label_char(c)) return "invalid character in a DNS name";
      if (c < '0' || c > '9') all_digits_and_dots = false;
    }
    start = dot + 1;
  }
  // Such a name looks like an address, yet is_ipv4 has turned it down: "1.2.3" passes every label
  // check and is refused here.
  if (all_digits_and_dots) return "neither an IPv4 address nor a DNS name";
  return std::nullopt;
}

// Everything one connection owns. The destructor copes with a partly filled state, so `connect`
// can return early at any step and leave the release to it.
struct Broker::Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::string pending;        ///< decrypted bytes not yet split
  std::vector<Packet> early;  ///< packets kept for the next poll
  // Allocated once and reused by every poll; its size is what caps the bytes of one poll.
  std::vector<char> work = std::vector<char>(kPollBytes);

  ~Session() {
    if (ssl != nullptr) SSL_free(ssl);  // no SSL_shutdown: no closure alert
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // SSL_set_fd attaches the descriptor without handing over ownership, so SSL_free leaves it
    // open.
    if (fd >= 0) ::close(fd);
  }
};

Broker::Broker(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete Session
// type. A moved-from Broker holds no session, and its methods must not be called, as they use the
// pointer unchecked.
Broker::Broker(Broker&&) noexcept = default;
Broker& Broker::operator=(Broker&&) noexcept = default;
Broker::~Broker() = default;

Result<Broker> Broker::connect(const std::string& host, std::uint16_t port,
                               std::string_view roots_pem) {
  // Every failure names the broker: a connect failure ("connect {host}:{port}:
  // ...") and a host that is no server name in their own words, the others
  // after "{host}:{port}: ".
  const std::string at = host + ":" + std::to_string(port) + ": ";
  // No configuration file: the policy below is the whole policy.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto s = std::make_unique<Session>();
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr || SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(s->ctx, TLS1_3_VERSION) != 1) {
    return fail(at + "TLS versions: " + openssl_text());
  }
  auto store = store_of(roots_pem);
  if (!store) return fail(at + store.error().message);
  // The context takes over the store and frees it with itself, so nothing here releases it.
  SSL_CTX_set_cert_store(s->ctx, *store);
  // With SSL_VERIFY_PEER a client ends the handshake when the certificate does not verify;
  // otherwise the result would merely be recorded.
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);

  if (std::optional<std::string> fault = server_name_fault(host)) {
    return fail(host + " is not a valid TLS server name: " + *fault);
  }
  s->ssl = SSL_new(s->ctx);
  if (s->ssl == nullptr) return fail(at + "TLS client: " + openssl_text());
  const bool ip = is_ipv4(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
  // A wildcard must fill a whole label: "*.example.org" can match a host, "mq*.example.org"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both forms bind the certificate check to the host. A DNS name is also sent as SNI, so that a
  // server with several certificates can choose; SNI has no form for an IP address, so an address
  // skips it.
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                        : SSL_set1_host(s->ssl, host.c_str()) == 1 &&
                              SSL_set_tlsext_host_name(s->ssl, host.c_str()) == 1;
  if (!named) return fail(at + "TLS client: " + openssl_text());

  const std::string where = "connect " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its own codes; EAI_SYSTEM alone means that the reason is in errno.
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(where + (rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc)));
  }
  // This text survives only when the list holds no address; each failed attempt overwrites it, so
  // the message gives the last reason.
  std::string last = "could not resolve to any addresses";
  // Addresses are tried in the resolver's order and the first that connects wins. A descriptor
  // that failed is closed at once; the winner passes to the Session, which closes it.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = os_error_text(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      s->fd = fd;
      break;
    }
    // Taken before the close, which may change errno.
    last = os_error_text(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  if (s->fd < 0) return fail(where + last);

  int failed = 0;
  // The time-outs act on the blocking socket calls beneath OpenSSL; `poll` relies on the read one
  // to return when the broker is silent.
  set_timeout(s->fd, SO_RCVTIMEO, kReadTimeout, failed);
  set_timeout(s->fd, SO_SNDTIMEO, kWriteTimeout, failed);
  const int on = 1;
  // Small MQTT packets go out at once instead of being held back to be merged with later ones.
  if (failed == 0 && setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    failed = errno;
  }
  if (failed != 0) return fail(at + os_error_text(failed));
  if (SSL_set_fd(s->ssl, s->fd) != 1) return fail(at + "TLS client: " + openssl_text());
  // Sets the client role without sending anything; the handshake runs in finish_tls, or in the
  // first send or poll if that was skipped.
  SSL_set_connect_state(s->ssl);
  return Broker(std::move(s));
}

Result<void> Broker::finish_tls() {
  const SigpipeBlock no_sigpipe;
  while (SSL_is_init_finished(session_->ssl) != 1) {
    // errno and the error queue are cleared right before the call and errno is saved right after
    // it, since the failure is judged by both. `send` and `poll` do the same.
    errno = 0;
    ERR_clear_error();
    const int ret = SSL_do_handshake(session_->ssl);
    const int saved = errno;
    if (ret == 1) break;
    const int kind = SSL_get_error(session_->ssl, ret);
    // An interrupting signal is the one case retried. A read that hits the time-out also shows as
    // WANT_READ, but with EAGAIN, and fails the handshake.
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && saved == EINTR) continue;
    return fail(tls_failure(session_->ssl, ret, saved));
  }
  return {};
}

Result<void> Broker::send(std::string_view bytes) {
  const SigpipeBlock no_sigpipe;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t written = 0;
    errno = 0;
    ERR_clear_error();
    // A retry after an interrupt must repeat the same buffer and length, which holds because
    // `done` moves only on success.
    const int ret = SSL_write_ex(session_->ssl, bytes.data() + done, bytes.size() - done, &written);
    const int saved = errno;
    if (ret == 1) {
      if (written == 0) return fail("send: failed to write whole buffer");
      done += written;
      continue;
    }
    const int kind = SSL_get_error(session_->ssl, ret);
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && saved == EINTR) continue;
    return fail("send: " + tls_failure(session_->ssl, ret, saved));
  }
  return {};
}

Result<std::vector<Packet>> Broker::poll() {
  Session& s = *session_;
  // Kept packets are handed over all at once and the list is left empty, so the next call reads
  // the socket.
  if (!s.early.empty()) return std::exchange(s.early, {});
  const SigpipeBlock no_sigpipe;  // a read may write (TLS handshake, key updates)
  std::size_t got = 0;
  // The first read may wait for the time-out; the loop goes round again only while OpenSSL already
  // holds bytes and the work buffer has room. In a do-while, `continue` jumps to that test and not
  // to the top.
  do {
    std::size_t n = 0;
    errno = 0;
    ERR_clear_error();
    const int ret = SSL_read_ex(s.ssl, s.work.data() + got, s.work.size() - got, &n);
    const int saved = errno;
    if (ret == 1) {
      got += n;
      continue;
    }
    if (got > 0) break;  // what came so far is this poll's; a fault shows on the next
    const int kind = SSL_get_error(s.ssl, ret);
    if (kind == SSL_ERROR_ZERO_RETURN) return fail("the broker closed the connection");
    const bool timed_out =
        saved == EAGAIN || saved == EWOULDBLOCK || saved == ETIMEDOUT || saved == EINTR;
    // A quiet connection is no failure: the loop ends with nothing read, and the caller gets the
    // chance to check its deadline.
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && timed_out) break;
    return fail("read: " + tls_failure(s.ssl, ret, kind == SSL_ERROR_SSL ? 0 : saved));
  } while (got < s.work.size() && SSL_has_pending(s.ssl) == 1);
  s.pending.append(s.work.data(), got);
  auto parsed = sl_obs::wis2::parse_packets(s.pending);
  if (!parsed) return std::unexpected(parsed.error());
  // Bytes past `consumed` wait for the next poll: with 100 pending and 80 consumed, the 20 left
  // begin the next parse.
  s.pending.erase(0, parsed->consumed);
  return std::move(parsed->packets);
}

void Broker::keep_for_next_poll(std::vector<Packet> packets) {
  // The given packets go ahead of those already kept: [A, B] given while [C] is kept leaves [A, B,
  // C].
  packets.insert(packets.end(), std::make_move_iterator(session_->early.begin()),
                 std::make_move_iterator(session_->early.end()));
  session_->early = std::move(packets);
}

Result<Awaited> Broker::wait_for(Clock::time_point deadline, Awaiting kind) {
  std::vector<Packet> before;
  while (true) {
    // As no poll is cut short, the wait can overrun the deadline by one poll, and an answer found
    // in that poll is still accepted.
    if (Clock::now() >= deadline) return fail("the broker did not answer within the deadline");
    auto packets = poll();
    if (!packets) return std::unexpected(packets.error());
    for (std::size_t i = 0; i < packets->size(); ++i) {
      Packet& p = (*packets)[i];
      const bool wanted = kind == Awaiting::Connack
                              ? std::holds_alternative<sl_obs::wis2::Connack>(p)
                              : std::holds_alternative<sl_obs::wis2::Suback>(p);
      if (!wanted) {
        before.push_back(std::move(p));
        continue;
      }
      Awaited awaited{std::move(p), std::move(before)};
      // For a read of [A, CONNACK, B], A is in `before` and B goes back for the next poll. Without
      // this, B would be lost with the local list.
      keep_for_next_poll(std::vector<Packet>(std::make_move_iterator(packets->begin() + i + 1),
                                             std::make_move_iterator(packets->end())));
      return awaited;
    }
  }
}

std::string broker_text(const Options& options, const Settings& settings) {
  return options.broker ? *options.broker : settings.default_broker();
}

std::string client_id(sl_nexrad::s3::Instant now) {
  return "nimbo-sl-wis2-" + sl_obs::seam::compact_time_ns(now);
}

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

Result<Target> target_of(const std::string& broker) {
  // The last colon splits the text: "a:b:8883" gives the host "a:b", which host_char then refuses
  // for its colon.
  const std::size_t colon = broker.rfind(':');
  if (colon == std::string::npos) {
    return fail("--broker expects HOST:PORT, got " + text::quoted(broker));
  }
  const std::string host = broker.substr(0, colon);
  const std::string port_text = broker.substr(colon + 1);
  auto port = text::parse_unsigned(port_text, 65535);
  if (!port) return fail("--broker port " + text::quoted(port_text) + " is not a number");
  bool usable = !host.empty();
  // Only the characters are tested here: "-a" passes and is refused later by server_name_fault
  // inside `connect`.
  for (char c : host) usable = usable && host_char(c);
  if (!usable) return fail("--broker host " + text::quoted(host) + " is not a host name");
  return Target{host, static_cast<std::uint16_t>(*port)};
}

std::string codes_text(const std::vector<std::uint8_t>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) out += ", ";
    // to_string widens the byte to a number, so the codes 0 and 128 read "[0, 128]"; an empty list
    // reads "[]".
    out += std::to_string(codes[i]);
  }
  return out + "]";
}

}  // namespace

Result<Handshake> handshake(const Options& options, const Settings& settings) {
  auto target = target_of(broker_text(options, settings));
  if (!target) return std::unexpected(target.error());
  const std::vector<std::string> filters = options.filters();
  // An MQTT string carries its length in two bytes, so a longer filter cannot be encoded; it is
  // refused before any connection is made.
  for (const std::string& filter : filters) {
    if (filter.size() > 65535) {
      return fail("topic filter of " + std::to_string(filter.size()) +
                  " bytes is longer than an MQTT text can be (65535 bytes)");
    }
  }

  const Clock::time_point connect_start = Clock::now();
  auto broker = Broker::connect(target->host, target->port, settings.roots_pem);
  if (!broker) return std::unexpected(broker.error());
  // The session's own texts do not name the broker; its failures here do.
  const std::string at = target->host + ":" + std::to_string(target->port);
  // The TLS handshake on its own first, so that its failure says so: a peer
  // that is no TLS server otherwise reads as a failed send.
  if (auto tls = broker->finish_tls(); !tls) {
    return fail("TLS handshake with " + at + " failed: " + tls.error().message);
  }
  if (auto sent = broker->send(
          sl_obs::wis2::connect_packet(client_id(sl_nexrad::s3::now_utc()), settings.credential));
      !sent) {
    return std::unexpected(sl_nexrad::s3::concerning(at, sent.error()));
  }
  // The deadline counts from after the send, so a slow connect takes nothing from it, and the
  // SUBACK wait gets a fresh allowance.
  auto connack = broker->wait_for(Clock::now() + settings.answer_wait, Awaiting::Connack);
  if (!connack) return std::unexpected(sl_nexrad::s3::concerning(at, connack.error()));
  const double connect_wall = seconds_since(connect_start);
  const auto code = std::get<sl_obs::wis2::Connack>(connack->packet).return_code;
  if (code != 0) {
    return fail(at + ": the broker refused the connection (CONNACK return code " +
                std::to_string(code) + ")");
  }

  const Clock::time_point subscribe_start = Clock::now();
  if (auto sent = broker->send(sl_obs::wis2::subscribe_packet(filters)); !sent) {
    return std::unexpected(sl_nexrad::s3::concerning(at, sent.error()));
  }
  auto suback = broker->wait_for(Clock::now() + settings.answer_wait, Awaiting::Suback);
  if (!suback) return std::unexpected(sl_nexrad::s3::concerning(at, suback.error()));
  const double subscribe_wall = seconds_since(subscribe_start);
  std::vector<std::uint8_t> codes = std::get<sl_obs::wis2::Suback>(suback->packet).codes;
  for (std::uint8_t c : codes) {
    // 0x80 is the failure code of an MQTT 3.1.1 SUBACK, which holds one code per filter. A single
    // refusal fails the whole handshake, even when other filters were granted.
    if (c == 0x80) {
      return fail(at + ": the broker refused a topic filter (SUBACK codes " + codes_text(codes) +
                  ") for " + text::quoted_list(filters));
    }
  }
  // What came with the answers is the listening loop's first batch.
  std::vector<Packet> early = std::move(connack->before);
  // Example: [A, CONNACK, B] arrives, then [SUBACK, C]. The first wait returns A and keeps B; the
  // second meets B before the SUBACK, returns it and keeps C. Joining gives [A, B], which goes in
  // front of C, so the first poll returns A, B, C in arrival order.
  early.insert(early.end(), std::make_move_iterator(suback->before.begin()),
               std::make_move_iterator(suback->before.end()));
  broker->keep_for_next_poll(std::move(early));
  // The kept packets live in the session, so they move along with the broker.
  return Handshake{std::move(*broker), connect_wall, subscribe_wall, std::move(codes)};
}

}  // namespace sl_wis2
