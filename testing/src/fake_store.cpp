/*
 * Serves an in-memory object store over HTTP on a loopback port, answering S3-style listings and
 * object reads. Each request is first recorded and then answered: a path without a key is a
 * listing, which a script may take over, and a path with a key is an object, for which a prepared
 * answer comes before the stored bytes. The server runs on threads of its own, so tests and
 * handlers share the state under one mutex. The destructor stops the server and joins its thread
 * before that state goes away.
 */
#include "sl_testing/fake_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

namespace sl_testing {

namespace {

const char* const kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Quotes stay as they are, since the text is only placed between tags and not in attributes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding without turning "+" into a blank.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there, or the percent sign is kept as it stands: "%2F" gives 2 * 16 + 15
    // = 47, a slash, while "%2" at the end stays "%2".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query is split before it is decoded, so an encoded "&" or "=" stays part of its name or
// value. A name without "=" maps to an empty string, and of repeated names the last one wins:
// "a=1&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> query_of(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    out[percent_decode(part.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char may have, hence the detour over
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct StoredObject {
  std::string bytes;
  std::string last_modified;
};

// A listing entry: an object key, or a rolled-up prefix.
struct Entry {
  std::string name;
  bool rolled_up = false;
};

}  // namespace

std::string list_page_xml(const std::string& bucket, const std::string& prefix,
                          const std::optional<std::string>& delimiter,
                          const std::vector<PageObject>& objects,
                          const std::vector<std::string>& prefixes,
                          const std::optional<std::string>& next_token) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"";
  x += kNamespace;
  x += "\"><Name>" + xml_escape(bucket) + "</Name><Prefix>" + xml_escape(prefix) + "</Prefix>";
  if (delimiter) x += "<Delimiter>" + xml_escape(*delimiter) + "</Delimiter>";
  x += "<KeyCount>" + std::to_string(objects.size() + prefixes.size()) + "</KeyCount>";
  x += "<MaxKeys>1000</MaxKeys><IsTruncated>";
  // The truncation flag and the continuation token further down both follow from next_token, so
  // they cannot contradict each other.
  x += next_token ? "true" : "false";
  x += "</IsTruncated>";
  for (const PageObject& o : objects) {
    x += "<Contents><Key>" + xml_escape(o.key) + "</Key><LastModified>" +
         xml_escape(o.last_modified) + "</LastModified><ETag>&quot;0&quot;</ETag><Size>" +
         xml_escape(o.size) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  for (const std::string& p : prefixes) {
    x += "<CommonPrefixes><Prefix>" + xml_escape(p) + "</Prefix></CommonPrefixes>";
  }
  if (next_token) {
    x += "<NextContinuationToken>" + xml_escape(*next_token) + "</NextContinuationToken>";
  }
  return x + "</ListBucketResult>\n";
}

struct FakeStore::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards everything below it. The port is not covered: it is set before the server thread starts
  // and does not change afterwards.
  mutable std::mutex mutex;
  // The ordered map yields keys in byte order, which the roll-up in entries() and the page tokens
  // depend on.
  std::map<std::string, std::map<std::string, StoredObject>> buckets;
  std::map<std::string, StoreAnswer> object_answers;  // "<bucket>/<key>"
  std::size_t page_size = 1000;
  std::string date;
  ListScript script;
  std::vector<RecordedRequest> requests;

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.remote_port = req.remote_port;
    // The time is taken before the lock, so waiting for another thread does not make the request
    // look later than it was.
    r.arrived = std::chrono::steady_clock::now();
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(lower(n), v);
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }

  // The listing entries of a bucket under a prefix, rolled up on the delimiter.
  std::vector<Entry> entries(const ListQuery& q) const {
    std::vector<Entry> out;
    auto bucket = buckets.find(q.bucket);
    if (bucket == buckets.end()) return out;
    for (const auto& [key, object] : bucket->second) {
      if (!key.starts_with(q.prefix)) continue;
      std::size_t cut = std::string::npos;
      // The search starts behind the prefix, so a delimiter within the prefix does not count. With
      // prefix "a/" and delimiter "/", the key "a/b/c" is cut at position 3 and rolls up to
      // "a/b/".
      if (q.delimiter && !q.delimiter->empty()) cut = key.find(*q.delimiter, q.prefix.size());
      if (cut == std::string::npos) {
        out.push_back({key, false});
        continue;
      }
      std::string rolled = key.substr(0, cut + q.delimiter->size());
      // Keys that share a rolled-up prefix are neighbours in the sorted map, so comparing with the
      // last entry is enough to list each prefix once.
      if (out.empty() || !out.back().rolled_up || out.back().name != rolled) {
        out.push_back({std::move(rolled), true});
      }
    }
    return out;
  }

  // Builds one page from the full list of entries. The token is "t" and the index of the next
  // entry: five entries with a page size of 2 give pages starting at 0, "t2" and "t4", the last
  // without a further token. The caller must hold the mutex.
  StoreAnswer listing(const ListQuery& q) const {
    const std::vector<Entry> all = entries(q);
    std::size_t start = 0;
    if (q.token && q.token->starts_with("t")) {
      // If no number follows the "t", start stays 0 and the listing begins anew.
      std::from_chars(q.token->data() + 1, q.token->data() + q.token->size(), start);
    }
    std::vector<PageObject> objects;
    std::vector<std::string> prefixes;
    std::size_t i = start;
    // Objects and rolled-up prefixes count alike towards the page size.
    for (; i < all.size() && i < start + page_size; ++i) {
      if (all[i].rolled_up) {
        prefixes.push_back(all[i].name);
        continue;
      }
      // The lookups cannot fail, because the name came from this bucket and the mutex has been
      // held since.
      const StoredObject& o = buckets.at(q.bucket).at(all[i].name);
      objects.push_back({all[i].name, o.last_modified, std::to_string(o.bytes.size())});
    }
    std::optional<std::string> next;
    if (i < all.size()) next = "t" + std::to_string(i);
    StoreAnswer a{200,
                  list_page_xml(q.bucket, q.prefix, q.delimiter, objects, prefixes, next),
                  {{"Content-Type", "application/xml"}}};
    if (!date.empty()) a.headers.emplace_back("Date", date);
    return a;
  }

  // Splits the decoded path at its second slash: "/b/x/y" is key "x/y" in bucket "b", and "/b/" is
  // a listing of "b". A path without that slash gets a 404.
  StoreAnswer answer(const std::string& target) {
    const std::size_t mark = target.find('?');
    const std::string path = percent_decode(std::string_view(target).substr(0, mark));
    const std::size_t slash = path.find('/', 1);
    if (path.size() < 2 || slash == std::string::npos) return {404, "no bucket", {}};
    const std::string bucket = path.substr(1, slash - 1);
    const std::string key = path.substr(slash + 1);
    std::lock_guard lock(mutex);
    if (key.empty()) {
      auto params = query_of(mark == std::string::npos ? "" : target.substr(mark + 1));
      // The lookup of "prefix" gives an empty string when it is absent, which matches every key.
      // Delimiter and token are tested with count(), so that absent and empty stay distinct for a
      // script.
      ListQuery q{bucket, params["prefix"], std::nullopt, std::nullopt, target};
      if (params.count("delimiter")) q.delimiter = params["delimiter"];
      if (params.count("continuation-token")) q.token = params["continuation-token"];
      // The script runs with the mutex held, so it must not call the store's own locking methods,
      // which would deadlock. When it returns nothing, the normal listing answers.
      if (script) {
        if (auto scripted = script(q)) return *scripted;
      }
      return listing(q);
    }
    // A prepared answer wins over stored bytes and does not need the object to exist.
    if (auto it = object_answers.find(bucket + "/" + key); it != object_answers.end()) {
      return it->second;
    }
    auto b = buckets.find(bucket);
    if (b == buckets.end() || !b->second.count(key)) return {404, "NoSuchKey", {}};
    return {200, b->second.at(key).bytes, {}};
  }

  // record() and answer() each take the mutex themselves, so it must not be held here.
  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    StoreAnswer a = answer(req.target);
    res.status = a.status;
    std::string type = "application/octet-stream";
    for (const auto& [n, v] : a.headers) {
      // The content type is passed along with the body below, so it is kept out of the plain
      // headers.
      if (lower(n) == "content-type") {
        type = v;
      } else {
        res.set_header(n, v);
      }
    }
    // A stated length is announced to the client whatever the real size of the body, which allows
    // for answers that break off.
    if (!a.stated) {
      res.set_content(a.body, type);
      return;
    }
    // Stopping the provider where the body ends closes the connection.
    res.set_content_provider(
        *a.stated, type,
        [body = std::move(a.body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // With a stated length of 10 and a body of 4 bytes, the first call sends the 4 bytes and
          // the next, at offset 4, returns false.
          if (offset >= body.size()) return false;
          return sink.write(body.data() + offset, body.size() - offset);
        });
  }
};

FakeStore::FakeStore() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Reporting the request as handled skips the library's own routing, so requests of any method
  // and path end up in handle(). The captured pointer stays valid because Impl lives on the heap
  // until the server thread is joined.
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->server.set_tcp_nodelay(true);  // no Nagle wait between head and body
  impl->server.set_keep_alive_timeout(2);
  impl->server.set_keep_alive_max_count(100000);
  // Binding happens here and not in the thread, so host() is right as soon as the constructor
  // returns. The options above are set before any connection is accepted.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  EXPECT_GT(impl->port, 0) << "cannot bind a loopback port";
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
}

FakeStore::~FakeStore() {
  // stop() is a no-op until the loop runs, so wait for it (bounded) first.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeStore::put(const std::string& bucket, const std::string& key, std::string bytes,
                    std::string last_modified) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket][key] = StoredObject{std::move(bytes), std::move(last_modified)};
}

void FakeStore::answer_object(const std::string& bucket, const std::string& key,
                              StoreAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->object_answers[bucket + "/" + key] = std::move(answer);
}

void FakeStore::set_page_size(std::size_t keys) {
  std::lock_guard lock(impl_->mutex);
  // A page of zero entries would never advance: each listing would end with the token it started
  // from.
  impl_->page_size = keys == 0 ? 1 : keys;
}

void FakeStore::set_date(std::string date) {
  std::lock_guard lock(impl_->mutex);
  impl_->date = std::move(date);
}

// An empty script brings the normal listing back.
void FakeStore::script_listing(ListScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::string FakeStore::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> FakeStore::requests() const {
  // The caller gets a copy made under the lock, as handlers may still be adding requests.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace sl_testing
