// list and fetch: the level-2a collection of the object store, one key
// prefix per day.

#include <algorithm>
#include <chrono>

#include "commands.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/seam.hpp"

namespace sl_gnssro {

namespace s3 = sl_nexrad::s3;
using sl_obs::record::Json;

namespace {

// The latest-day search descends year, month and day: three listings.
constexpr int kLatestDayDepth = 3;

// For 2025-03-07 the result is the collection followed by "2025/03/07/". The collection already
// ends in a slash, so none is added between the two.
std::string day_prefix(const std::string& collection, Day day) {
  std::string text = day_text(day);  // "YYYY-MM-DD"
  std::replace(text.begin(), text.end(), '-', '/');
  return collection + text + "/";
}

// Follows the greatest rolled-up prefix down three levels; absent as soon
// as a level has no deeper prefix.
Result<std::optional<std::string>> latest_day(s3::HttpAgent& agent,
                                              const sl_obs::Endpoints& endpoints,
                                              const std::string& collection) {
  // Each round lists one level with "/" as delimiter and steps into its greatest prefix: from the
  // collection to "2024/", then "2024/12/", then "2024/12/31/".
  std::string current = collection;
  for (int level = 0; level < kLatestDayDepth; ++level) {
    auto listing = s3::list_s3(agent, endpoints.s3, {std::string(kBucket), current, "/"});
    if (!listing) return std::unexpected(listing.error());
    std::optional<std::string> deepest;
    for (const std::string& prefix : listing->prefixes) {
      // A prefix that goes no deeper than the current one would make the next round list the same
      // level again.
      if (prefix.size() <= current.size() || prefix == current) continue;
      // Text order is date order here because years, months and days are zero-padded to a fixed
      // width.
      if (!deepest || prefix > *deepest) deepest = prefix;
    }
    // A branch that ends early gives no day at all, not the year or month reached so far. cmd_list
    // then writes null and cmd_fetch says "unknown".
    if (!deepest) return std::optional<std::string>();
    current = std::move(*deepest);
  }
  // The value is the full key prefix, collection included, not a bare date.
  return std::optional<std::string>(current);
}

}  // namespace

std::string collection_of(const Options& options) {
  return "contributed/v2.0/gnssro_" + options.mission_or_default() + "_" +
         options.center_or_default() + "_l2a/";
}

Result<FileList> list_files(const Options& options, const sl_obs::Endpoints& endpoints) {
  s3::HttpAgent agent = s3::build_agent();
  FileList list;
  list.collection = collection_of(options);
  auto days = options.days();
  if (!days) return std::unexpected(days.error());
  for (Day day : *days) {
    // Unlike in latest_day, no delimiter is given, since the objects themselves are wanted and not
    // rolled-up prefixes.
    auto listing = s3::list_s3(agent, endpoints.s3,
                               {std::string(kBucket), day_prefix(list.collection, day), {}});
    if (!listing) return std::unexpected(listing.error());
    for (const s3::S3Object& object : listing->objects) {
      Listed listed{object.key, object.size, {}};
      // An unreadable timestamp costs only the time: the object stays in the list and its
      // last_modified becomes null in the records.
      if (auto t = s3::parse_s3_timestamp(object.last_modified)) {
        listed.last_modified = sl_obs::seam::seam_time(*t);
      }
      list.objects.push_back(std::move(listed));
    }
  }
  // Sorting over all days fixes which objects a --limit in cmd_fetch keeps: the first ones by key.
  std::stable_sort(list.objects.begin(), list.objects.end(),
                   [](const Listed& a, const Listed& b) { return a.key < b.key; });
  // The extra listings of latest_day are spent only on an empty range, so latest_day stays absent
  // whenever objects were found.
  if (!list.objects.empty()) return list;
  auto latest = latest_day(agent, endpoints, list.collection);
  if (!latest) return std::unexpected(latest.error());
  list.latest_day = std::move(*latest);
  return list;
}

Result<std::string> cmd_list(const Options& options, const sl_obs::Endpoints& endpoints) {
  auto list = list_files(options, endpoints);
  if (!list) return std::unexpected(list.error());
  std::uint64_t total = 0;
  Json objects = Json::array();
  for (const Listed& l : list->objects) {
    total += l.bytes;
    Json entry = Json::object();
    entry["key"] = l.key;
    entry["bytes"] = l.bytes;
    entry["last_modified"] = sl_obs::record::or_null(l.last_modified);
    objects.push_back(std::move(entry));
  }
  Json record = Json::object();
  record["schema"] = kListSchema;
  // An empty range is a valid answer here, with status EMPTY, whereas cmd_fetch turns it into an
  // error.
  record["status"] = list->objects.empty() ? "EMPTY" : "READY";
  record["bucket"] = kBucket;
  record["collection"] = list->collection;
  // In this record "files" is a count and the entries are under "objects"; in the fetch record
  // "files" is the array itself.
  record["files"] = list->objects.size();
  record["total_bytes"] = total;
  record["latest_day_in_bucket"] = sl_obs::record::or_null(list->latest_day);
  record["objects"] = std::move(objects);
  return sl_obs::record::record_text(record);
}

Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints) {
  auto list = list_files(options, endpoints);
  if (!list) return std::unexpected(list.error());
  if (list->objects.empty()) {
    return s3::fail("no occultation files under s3://" + std::string(kBucket) + "/" +
                    list->collection + " for the window; the collection's latest day is " +
                    list->latest_day.value_or("unknown") +
                    ".  The bucket updates monthly and holds nothing for 2026 (measured "
                    "2026-09-06); the CDAAC near-real-time route (cdaac-fetch) covers the recent "
                    "days");
  }
  std::vector<Listed>& kept = list->objects;
  // The size check keeps resize from growing the list: a limit of 5 on 3 objects would otherwise
  // append two entries with empty keys, and the loop below would try to download them.
  if (options.limit && *options.limit <= kept.size()) kept.resize(*options.limit);
  const std::filesystem::path cache_root(options.cache_or_default());

  s3::HttpAgent agent = s3::build_agent();
  // The clock starts after the listing, so wall_s covers the downloads alone, cache hits included.
  const auto start = std::chrono::steady_clock::now();
  std::vector<Fetched> fetched;
  for (const Listed& l : kept) {
    // S3Object takes the time before the size, the reverse of Listed. The time passed is the text
    // list_files already converted, or empty when it was unreadable.
    const s3::S3Object object{l.key, l.last_modified.value_or(""), l.bytes};
    auto got = s3::download_object(agent, endpoints.s3, cache_root, kBucket, object, true);
    // One failed download ends the command, and no record is returned for the objects fetched
    // before it.
    if (!got) return std::unexpected(got.error());
    // The byte count is the listed size. fetched_at is taken once download_object has returned, so
    // for a cache hit it is the time of this run and not of the earlier download.
    fetched.push_back(Fetched{l.key, l.bytes, l.last_modified, sl_obs::absolute_uri(got->path),
                              got->sha256, got->from_cache,
                              sl_obs::seam::seam_time(s3::now_utc())});
  }
  const double wall_s = seconds_since(start);

  std::uint64_t total = 0;
  std::uint64_t hits = 0;
  Json files = Json::array();
  for (const Fetched& f : fetched) {
    // Cache hits count towards the total too, so total_bytes is the size of the files in the
    // record, not the amount transferred.
    total += f.bytes;
    hits += f.cache_hit ? 1 : 0;
    Json entry = Json::object();
    entry["key"] = f.key;
    entry["bytes"] = f.bytes;
    entry["last_modified"] = sl_obs::record::or_null(f.last_modified);
    entry["path"] = f.path;
    entry["sha256"] = f.sha256;
    entry["cache_hit"] = f.cache_hit;
    entry["fetched_at"] = f.fetched_at;
    files.push_back(std::move(entry));
  }
  Json record = Json::object();
  // provenance_times picks its reader by this id and looks for "files" and the entry keys by name,
  // so a key renamed here must also change in kFetchedFields or kFetchRecordFields.
  record["schema"] = kFetchSchema;
  record["status"] = "READY";
  record["bucket"] = kBucket;
  record["collection"] = list->collection;
  record["cache_dir"] = sl_obs::absolute_uri(cache_root);
  record["files"] = std::move(files);
  record["total_bytes"] = total;
  record["cache_hits"] = hits;
  record["wall_s"] = wall_s;
  return sl_obs::record::record_text(record);
}

}  // namespace sl_gnssro
