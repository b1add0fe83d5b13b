/*
 * Finds and fetches GOES granules in S3 buckets. A satellite name gives the bucket, and a product
 * and an hour give the key prefix; the listing then walks its pages, cutting the objects out of
 * the XML by plain text search. A download takes one listed object, works out its place under the
 * cache root, and fetches it when no cached copy is accepted. The listed size ties the two halves
 * together: it sets the body limit, judges the cached copy and checks the bytes received.
 */
#include "sl_sat/s3.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "sl_nexrad/text.hpp"
#include "sl_store/atomic.hpp"

namespace sl_sat::s3 {

namespace fs = std::filesystem;
namespace text = sl_nexrad::text;
namespace core = sl_nexrad::s3;
namespace chr = std::chrono;
using sl_nexrad::s3::fail;

namespace {

// Added to the listed size to form the body limit: 16 MiB of headroom.
constexpr std::uint64_t kSlack = 16'777'216;
// The limit never falls below this 32 MiB, which also covers an object whose size is unknown.
constexpr std::uint64_t kFloor = 33'554'432;

struct Entity {
  std::string_view written;
  char meant;
};
constexpr std::array<Entity, 5> kEntities{
    {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};

// The five predefined entities decoded left to right; what one yields is
// never read again, so "&amp;lt;" stays "&lt;".
std::string decode_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      const Entity* hit = nullptr;
      for (const Entity& e : kEntities) {
        if (raw.substr(i).starts_with(e.written)) hit = &e;
      }
      if (hit != nullptr) {
        out += hit->meant;
        i += hit->written.size();
        continue;
      }
    }
    // A lone "&" or an unlisted reference such as "&#13;" passes through as written.
    out += raw[i++];
  }
  return out;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool declares_text(const core::HttpHead& head) {
  const std::optional<std::string> type = head.header("content-type");
  if (!type) return false;
  std::string lowered = *type;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.starts_with("text/");
}

// One page's body as text: lossy for a text/* answer, refused otherwise
// when it is not UTF-8. Every failure names the page's URL.
Result<std::string> page_text(HttpAgent& agent, const std::string& url) {
  const std::string shown = core::without_userinfo(url);
  auto answer = agent.get(url, kListPageLimit);
  if (!answer) return std::unexpected(core::concerning(shown, answer.error()));
  if (answer->body_error) return std::unexpected(core::concerning(shown, *answer->body_error));
  if (auto bad = core::unkept_status(answer->head)) {
    return std::unexpected(core::concerning(shown, *bad));
  }
  if (auto fault = text::utf8_error(answer->body)) {
    if (!declares_text(answer->head)) return fail(shown + ": " + fault->message());
    return text::lossy_utf8(answer->body);
  }
  return std::move(answer->body);
}

}  // namespace

// Folds case and drops dashes before matching: "G16", "goes-16" and "GOES16" all give
// "noaa-goes16".
Result<std::string> bucket_for_satellite(std::string_view satellite) {
  std::string folded;
  for (char c : text::trim(satellite)) {
    if (c == '-') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string bucket;
  for (std::string_view n : {"16", "17", "18", "19"}) {
    if (folded == "g" + std::string(n) || folded == "goes" + std::string(n)) {
      bucket = "noaa-goes" + std::string(n);
    }
  }
  // A bucket name given as input arrives here without its dash: "noaa-goes19" is folded to
  // "noaagoes19", and the text past its first 8 characters is put back behind "noaa-goes".
  if (bucket.empty() && folded.starts_with("noaagoes")) bucket = "noaa-goes" + folded.substr(8);
  // An unmatched name leaves the bucket empty, which fails the length rule here.
  if (!is_bucket_name(bucket)) return fail("unsupported GOES satellite: " + std::string(satellite));
  return bucket;
}

bool is_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
  for (char c : name) {
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  }
  return name.find("..") == std::string_view::npos;
}

// For "ABI-L2-DMWF" and 12:40 on 2024-02-01 the result is "ABI-L2-DMWF/2024/032/12/"; day and hour
// are padded with zeros to a fixed width.
std::string goes_hour_prefix(std::string_view product, Instant hour) {
  std::string_view p = text::trim(product);
  const std::string upper = text::ascii_upper(p);
  // The final digit goes, so "ABI-L2-DMWM1" and "ABI-L2-DMWM2" share the prefix of "ABI-L2-DMWM";
  // the product's own case is kept.
  if (upper.size() > 1 && (upper.ends_with("M1") || upper.ends_with("M2"))) p.remove_suffix(1);
  const chr::sys_days day = chr::floor<chr::days>(hour);
  const chr::year_month_day ymd(day);
  const auto doy = (day - chr::sys_days(ymd.year() / chr::January / 1)).count() + 1;
  const auto hh = chr::floor<chr::hours>(hour - day).count();
  auto pad = [](long long v, std::size_t width) {
    std::string s = std::to_string(v);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
  };
  return std::string(p) + "/" + pad(static_cast<int>(ymd.year()), 4) + "/" + pad(doy, 3) + "/" +
         pad(hh, 2) + "/";
}

HttpAgent build_agent() {
  core::AgentSettings settings;
  settings.body_timeout = chr::milliseconds(300'000);
  return core::build_agent(settings);
}

// Takes the first element whose opening tag has no attributes. An empty element gives an empty
// string, a missing or unclosed one gives nothing.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + open.size();
  const std::size_t end = text.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_entities(text.substr(begin, end - begin));
}

std::vector<S3Object> page_objects(std::string_view body) {
  constexpr std::string_view kOpen = "<Contents>";
  constexpr std::string_view kClose = "</Contents>";
  std::vector<S3Object> objects;
  std::size_t at = body.find(kOpen);
  while (at != std::string_view::npos) {
    const std::size_t begin = at + kOpen.size();
    at = body.find(kOpen, begin);
    // An entry reaches at most to the next opening tag, so one that lacks its closing tag cannot
    // pick up the fields of its neighbour.
    std::string_view entry = body.substr(begin, at == std::string_view::npos ? at : at - begin);
    entry = entry.substr(0, entry.find(kClose));
    std::optional<std::string> key = extract_xml_tag(entry, "Key");
    // The search has already moved on to the next entry, so skipping here cannot loop.
    if (!key || key->empty()) continue;
    std::uint64_t size = 0;
    if (std::optional<std::string> written = extract_xml_tag(entry, "Size")) {
      // An absent or unreadable size becomes 0, which download_object does not compare with the
      // bytes.
      size = text::parse_u64(*written).value_or(0);
    }
    objects.push_back({std::move(*key), extract_xml_tag(entry, "LastModified").value_or(""), size});
  }
  return objects;
}

// All or nothing: a failed page or a refused key discards what earlier pages gave.
Result<std::vector<S3Object>> list_s3_objects(HttpAgent& agent, const S3Endpoint& endpoint,
                                              std::string_view bucket, std::string_view prefix) {
  const core::S3ListRequest request{std::string(bucket), std::string(prefix), std::nullopt};
  std::vector<S3Object> objects;
  std::optional<std::string> token;
  std::vector<std::string> spent;
  for (int page_number = 1;; ++page_number) {
    const std::string url = core::list_request_url(endpoint, request, token);
    auto body = page_text(agent, url);
    if (!body) return std::unexpected(body.error());
    std::vector<S3Object> page = page_objects(*body);
    for (const S3Object& object : page) {
      if (auto refused = core::listed_key_refusal(prefix, object.key)) {
        return std::unexpected(std::move(*refused));
      }
    }
    std::move(page.begin(), page.end(), std::back_inserter(objects));
    std::optional<std::string> next = extract_xml_tag(*body, "NextContinuationToken");
    if (!next) return objects;
    // Judged before the next request, with the tokens already followed, so a listing whose token
    // is at fault ends here.
    if (auto fault = core::listing_token_fault(page_number, *next, token, spent)) {
      return fail(core::without_userinfo(url) + ": " + *fault);
    }
    spent.push_back(*next);
    token = std::move(next);
  }
}

Result<fs::path> cached_object_path(const fs::path& cache_root, std::string_view bucket,
                                    std::string_view key) {
  return core::place_key(cache_root / "satellite" / std::string(bucket), bucket, key);
}

// A listed 0 gives the floor of 33,554,432, and 100,000,000 gives 116,777,216. A size too near the
// top of the type saturates instead of wrapping to a small limit.
std::uint64_t download_body_limit(std::uint64_t listed_size) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t padded = listed_size > top - kSlack ? top : listed_size + kSlack;
  return std::max(padded, kFloor);
}

Result<DownloadedObject> download_object(HttpAgent& agent, const S3Endpoint& endpoint,
                                         std::string_view bucket, const fs::path& cache_root,
                                         const S3Object& object, bool use_cache) {
  // The name goes into both the cache path and the URL, so it is checked before either is built.
  if (!is_bucket_name(bucket)) return fail("not a bucket name: " + text::quoted(bucket));
  auto path = cached_object_path(cache_root, bucket, object.key);
  if (!path) return std::unexpected(path.error());
  DownloadedObject out{object.key, object.last_modified, object.size, *path, false};
  if (use_cache && core::is_cached_copy(*path, object.size)) {
    out.cache_hit = true;
    return out;
  }
  const std::string url = endpoint.bucket_root(bucket) + core::url_path_encode(object.key);
  const std::string shown = core::without_userinfo(url);
  // The byte count is compared with the listed size below, so the body is asked for as published;
  // a decoded one could differ in length.
  auto answer = agent.get(url, download_body_limit(object.size), core::BodyForm::as_published);
  if (!answer) return std::unexpected(core::concerning(shown, answer.error()));
  if (answer->body_error) return std::unexpected(core::concerning(shown, *answer->body_error));
  if (auto bad = core::unkept_status(answer->head)) {
    return std::unexpected(core::concerning(shown, *bad));
  }
  const std::string& bytes = answer->body;
  // A size of 0 may mean that the listing gave none, so it is not held against the bytes.
  if (object.size != 0 && bytes.size() != object.size) {
    return fail("downloaded byte count mismatch for " + object.key + ": expected " +
                std::to_string(object.size) + ", got " + std::to_string(bytes.size()));
  }
  // Reached only after the checks above, so a failed answer or one of the wrong length is not put
  // in the cache.
  if (auto written = sl_store::atomic::atomic_write_bytes(*path, bytes); !written) {
    return fail(text::path_text(*path) + ": " + written.error().message());
  }
  return out;
}

}  // namespace sl_sat::s3
