// The listing walk: ListObjectsV2 requests page after page, the store's
// failing answers, the listing time from the Date header, and the guards
// against a walk that stalls, loops or never ends.

#include <algorithm>
#include <string>

#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"

#ifndef SL_S3_HOST
#error "SL_S3_HOST must name the object store's built-in host"
#endif

namespace sl_nexrad::s3 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: U+00E9, the
// bytes C3 A9, gives "%C3%A9".
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative, and shifting it would index outside
    // kHex; hence the cast.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// The walk's failure for an answer the client reported as failing; one
// that is no answer names the request's URL.
Error refused_listing(const S3ListRequest& request, const std::string& url, const Error& error) {
  if (error.http_status == 401 || error.http_status == 403) {
    return anonymous_access_refused(request.bucket, request.prefix, error.http_status);
  }
  if (error.http_status != 0) {
    return Error{"s3://" + request.bucket + "/ answered HTTP " + std::to_string(error.http_status) +
                     " to a ListObjectsV2 for " + text::quoted(request.prefix),
                 error.http_status};
  }
  return concerning(without_userinfo(url), error);
}

// The listing time an answer states, when its first Date header is visible
// ASCII and reads as an HTTP date.
std::optional<Instant> listing_time(const HttpHead& head) {
  std::optional<std::string> date = head.header_text("date");
  if (!date) return std::nullopt;
  return parse_http_date(text::trim(*date));
}

// One page of `url`: the request, the answer's failures, the listing time,
// the body.
Result<S3ListPage> fetch_page(HttpAgent& agent, const std::string& url,
                              const S3ListRequest& request, S3Listing& listing) {
  auto answer = agent.get(url, kListPageLimit);
  if (!answer) return std::unexpected(refused_listing(request, url, answer.error()));
  // The first page with a usable Date sets the time for the whole walk; later pages do not change
  // it.
  if (!listing.listed_at) listing.listed_at = listing_time(answer->head);
  // The head can arrive although the body failed, so this is tested apart from a failed request; a
  // partial body must not reach the parser.
  if (answer->body_error) {
    return std::unexpected(concerning(without_userinfo(url), *answer->body_error));
  }
  if (auto bad = text::utf8_error(answer->body)) {
    return fail(without_userinfo(url) + ": " + bad->message());
  }
  return parse_s3_list_xml_with(answer->body, request.bucket, request.prefix, request.delimiter);
}

}  // namespace

// Says why the walk must not follow `next`, or nothing when it may. `sent` is the token that
// fetched this page, absent on page 1; `spent` holds each token handed back earlier, `sent`
// included. The repeat of `sent` must therefore be tested first, or a stall would be reported as a
// loop.
std::optional<std::string> listing_token_fault(int page_number, const std::string& next,
                                               const std::optional<std::string>& sent,
                                               const std::vector<std::string>& spent) {
  const std::string page = std::to_string(page_number);
  if (sent && next == *sent) {
    return "S3 listing did not advance: page " + page + " was fetched with continuation token " +
           text::quoted(next) +
           " and handed back the same token. Following it re-reads the page just read; ignoring "
           "it drops every object after this page from the roster";
  }
  if (std::find(spent.begin(), spent.end(), next) != spent.end()) {
    return "S3 listing looped: page " + page + " handed back continuation token " +
           text::quoted(next) +
           ", which this walk has already spent. The listing is revisiting pages, so no roster it "
           "produces is complete";
  }
  // This is asked only when the page hands back a token, so page kListMaxPages may still be read,
  // but must be the last.
  if (page_number >= kListMaxPages) {
    return "S3 listing ran past " + std::to_string(kListMaxPages) +
           " pages and is still truncated; refusing rather than paginating without end";
  }
  return std::nullopt;
}

std::string S3Endpoint::bucket_root(std::string_view bucket) const {
  if (addressing == Addressing::path)
    return scheme + "://" + host + "/" + std::string(bucket) + "/";
  return scheme + "://" + std::string(bucket) + "." + host + "/";
}

S3Endpoint builtin_s3_endpoint() { return S3Endpoint{SL_S3_SCHEME, SL_S3_HOST}; }

std::string url_query_encode(std::string_view text) { return percent_encode(text, false); }

// Slashes stay as separators: "a/b c" gives "a/b%20c", while url_query_encode would give
// "a%2Fb%20c".
std::string url_path_encode(std::string_view key) { return percent_encode(key, true); }

std::string list_request_url(const S3Endpoint& endpoint, const S3ListRequest& request,
                             const std::optional<std::string>& token) {
  std::string url = endpoint.bucket_root(request.bucket);
  url += "?list-type=2&prefix=" + url_query_encode(request.prefix);
  url += "&max-keys=" + std::to_string(kListMaxKeys);
  // Left out when the request has none; read_prefixes then refuses a page that carries rolled-up
  // prefixes.
  if (request.delimiter) url += "&delimiter=" + url_query_encode(*request.delimiter);
  // The token is the store's own text and goes back encoded, as a '+' or '&' in it would change
  // meaning in a query.
  if (token) url += "&continuation-token=" + url_query_encode(*token);
  return url;
}

Error anonymous_access_refused(std::string_view bucket, std::string_view prefix, int status) {
  return Error{"s3://" + std::string(bucket) + "/ answered HTTP " + std::to_string(status) +
                   " to an anonymous ListObjectsV2 for " + text::quoted(prefix) +
                   ". The bucket is not granting s3:ListBucket without credentials, so no window "
                   "or retry will change the answer.",
               status};
}

// Gives the whole listing or an error: when a later page fails, what the earlier pages brought is
// dropped with it.
Result<S3Listing> list_s3(HttpAgent& agent, const S3Endpoint& endpoint,
                          const S3ListRequest& request) {
  S3Listing listing;
  std::optional<std::string> token;
  std::vector<std::string> spent;
  for (int page_number = 1;; ++page_number) {
    const std::string url = list_request_url(endpoint, request, token);
    auto page = fetch_page(agent, url, request, listing);
    if (!page) return std::unexpected(page.error());
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(listing.objects));
    std::move(page->prefixes.begin(), page->prefixes.end(), std::back_inserter(listing.prefixes));
    // A missing token is the one successful end of the walk; the page reader has made sure that it
    // agrees with IsTruncated.
    if (!page->next_token) return listing;
    if (auto fault = listing_token_fault(page_number, *page->next_token, token, spent))
      return fail(without_userinfo(url) + ": " + *fault);
    // Added only after the check, or each new token would be found among the spent ones. If page 1
    // hands back A and page 2 B, page 3 is fetched with B: B again is a stall, A is a loop.
    spent.push_back(*page->next_token);
    token = std::move(page->next_token);
  }
}

}  // namespace sl_nexrad::s3
