// cdaac-fetch: the CDAAC near-real-time daily atmPrf tarballs, streamed to
// the cache and hashed on the way.

#include <cerrno>
#include <chrono>
#include <system_error>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/gzip_stream.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_obs/tar.hpp"
#include "sl_store/atomic.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"

namespace sl_gnssro {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
using sl_obs::record::Json;
using sl_store::error::os_error_text;

namespace {

// The archive may be slow to deliver a day's tarball: four hours for the
// answer and for the body.
constexpr std::chrono::milliseconds kCdaacTimeout{14'400'000};
constexpr std::uint64_t kBodyLimit = 4'294'967'296;

constexpr std::string_view kLatencyBasis =
    "the daily tarball's Last-Modified minus the end of the day it covers (its first occultation "
    "waits a day longer)";

struct TarballName {
  std::string url;
  std::string file;  // "atmPrf_nrt_{year}_{doy:03}.tar.gz"
};

TarballName tarball_name(std::string_view base, const std::string& mission, Day day) {
  using namespace std::chrono;
  const int doy = static_cast<int>(
      (sys_days{day} - sys_days{year_month_day{day.year(), January, std::chrono::day{1}}}).count() +
      1);
  std::string d = std::to_string(doy);
  while (d.size() < 3) d.insert(d.begin(), '0');
  const std::string year = std::to_string(static_cast<int>(day.year()));
  const std::string file = std::string(kProduct) + "_nrt_" + year + "_" + d + ".tar.gz";
  return {std::string(base) + "/" + mission + "/nrt/level2/" + year + "/" + d + "/" + file, file};
}

// A tarball is cached when the file is a regular file of the stated length
// and its sidecar holds a digest. The digest goes unquoted into tables, so
// only 64 lower-case hex digits count.
std::optional<CdaacFile> cached(const fs::path& file, const fs::path& sidecar,
                                std::optional<std::uint64_t> stated) {
  if (!stated) return std::nullopt;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size != *stated) return std::nullopt;
  auto digest = sl_obs::read_utf8(sidecar);
  if (!digest) return std::nullopt;
  const std::string_view trimmed = text::trim(*digest);
  if (!s3::is_hex_sha256(trimmed)) return std::nullopt;
  CdaacFile hit;
  hit.bytes = size;
  hit.sha256 = std::string(trimmed);
  hit.cache_hit = true;
  return hit;
}

std::optional<std::uint64_t> stated_length(const s3::HttpHead& head) {
  auto value = head.header_text("content-length");
  if (!value) return std::nullopt;
  auto n = text::parse_u64(text::trim(*value));
  if (!n) return std::nullopt;
  return *n;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Everything that can go wrong once the answer's head is in: the status, the
// cache directory and the partial file (before any body byte), then the
// writes. Without a stated length nothing says where the tarball ends, so
// its gzip stream is decoded on the way (the bytes are kept as they came)
// and the tar stream inside walked, to show at the end that every gzip
// member arrived whole and the archive with them: a body cut where two gzip
// members meet is a whole gzip stream, but not a whole archive.
struct DownloadState {
  DownloadState(const std::string& u, const fs::path& file, bool check)
      : url(u),
        cache_file(file),
        partial_path(sl_store::atomic::temp_path_for(file)),
        check_gzip(check),
        tar(text::path_text(file)) {}

  const std::string& url;
  const fs::path& cache_file;
  fs::path partial_path;
  bool check_gzip = false;
  std::optional<sl_store::files::AtomicFile> partial;
  s3::Sha256 hasher;
  s3::GzipStream gzip;
  sl_obs::tar::TarCheck tar;
  std::uint64_t bytes = 0;
  std::optional<s3::Error> error;

  bool on_head(const s3::HttpHead& head) {
    if (!is_success(head.status)) {
      error = s3::boxed_error("GET " + url + " answered HTTP " + std::to_string(head.status));
      return false;
    }
    // The cache file's hold made its directory.
    // The partial file has a name of this run's own (its process id and a
    // count), created exclusively: another run fetching the same tarball
    // never writes into it, nor renames it into place.
    auto created = sl_store::files::AtomicFile::create(cache_file, partial_path);
    if (!created) {
      error = s3::boxed_error("cannot write " + text::path_text(partial_path) + ": " +
                              os_error_text(created.error().os_errno));
      return false;
    }
    partial.emplace(std::move(*created));
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    hasher.update(chunk);
    if (auto w = partial->write(chunk); !w) {
      error = s3::boxed_error("writing " + text::path_text(partial_path) + ": " +
                              os_error_text(w.error().os_errno));
      return false;
    }
    bytes += chunk.size();
    if (!check_gzip) return true;
    std::optional<s3::Error> broken_tar;
    const auto step = gzip.feed(chunk, [&](std::string_view tar_bytes) {
      auto fed = tar.feed(tar_bytes);
      if (!fed) broken_tar = fed.error();
      return fed.has_value();
    });
    if (step == s3::GzipStream::Step::failed) error = not_whole(gzip.error());
    if (broken_tar) error = not_whole_tar(*broken_tar);
    return !error;
  }

  // The refusal of a body that is no whole gzip stream; the partial file
  // goes with the state.
  s3::Error not_whole(std::string_view why) const {
    return s3::boxed_error(url + ": the body for " + text::path_text(cache_file) +
                           " is no whole gzip stream (" + std::string(why) +
                           "); the partial file was removed");
  }

  // The refusal of a whole gzip stream whose tar archive is not whole; the
  // reason is the tar reader's text after the label it repeats.
  s3::Error not_whole_tar(const s3::Error& why) const {
    const std::string label = text::path_text(cache_file) + ": ";
    std::string_view reason = why.message;
    if (reason.starts_with(label)) reason.remove_prefix(label.size());
    return s3::boxed_error(url + ": the body for " + text::path_text(cache_file) +
                           " is no whole tar archive (" + std::string(reason) +
                           "); the partial file was removed");
  }

  // Whether the body ended where a gzip stream may end (after at least one
  // member, each with its trailer's CRC-32 and length matched) and the tar
  // archive it carries ends there too.
  std::optional<s3::Error> whole_stream() {
    if (!check_gzip) return std::nullopt;
    if (!gzip.finish()) return not_whole(gzip.error());
    if (gzip.members() == 0) return not_whole("the body holds no gzip member");
    if (auto archive = tar.finish(); !archive) return not_whole_tar(archive.error());
    return std::nullopt;
  }
};

}  // namespace

fs::path sibling(const fs::path& path, std::string_view suffix) {
  const fs::path name = path.filename();
  const std::string text_name = name.string();
  const bool plain =
      !text_name.empty() && text_name != "." && text_name != ".." && text::is_utf8(text_name);
  if (!plain) return path / ("object" + std::string(suffix));
  fs::path out = path;
  out.replace_filename(text_name + std::string(suffix));
  return out;
}

Result<Streamed> stream_download(s3::HttpAgent& agent, std::string_view url_in,
                                 const fs::path& cache_file, std::optional<std::uint64_t> stated) {
  const std::string url = s3::without_userinfo(url_in);
  DownloadState state(url, cache_file, !stated.has_value());
  // The tarball is asked for as published: its bytes are what is hashed,
  // cached and compared with the stated length.
  auto answer = agent.get_streamed(
      url_in, kBodyLimit, [&](std::string_view chunk) { return state.on_chunk(chunk); },
      [&](const s3::HttpHead& head) { return state.on_head(head); }, s3::BodyForm::as_published);
  if (state.error) return std::unexpected(*state.error);
  if (!answer) return s3::fail("GET " + url + ": " + answer.error().message);
  if (!is_success(answer->head.status)) {
    return s3::fail("GET " + url + " answered HTTP " + std::to_string(answer->head.status));
  }
  if (answer->body_error) return s3::fail("reading " + url + ": " + answer->body_error->message);
  if (!state.partial) {
    // The head was accepted but no partial file exists: nothing to place.
    return s3::fail("reading " + url + ": the answer ended before its body");
  }
  if (stated && *stated != state.bytes) {
    return s3::fail(url + ": downloaded " + std::to_string(state.bytes) +
                    " bytes where the server stated " + std::to_string(*stated));
  }
  if (auto broken = state.whole_stream()) return std::unexpected(std::move(*broken));
  // The old sidecar describes the old file: it goes before the new file arrives.
  const fs::path sidecar = sibling(cache_file, ".sha256");
  std::error_code ec;
  fs::remove(sidecar, ec);
  if (auto placed = state.partial->commit(); !placed) {
    return s3::fail("cannot place " + text::path_text(cache_file) + ": " +
                    os_error_text(placed.error().os_errno));
  }
  Streamed out{state.bytes, state.hasher.hex_final()};
  if (auto w = sl_store::atomic::atomic_write_bytes(sidecar, out.sha256 + "\n"); !w) {
    return s3::fail(text::path_text(sidecar) + ": " + os_error_text(w.error().os_errno));
  }
  return out;
}

namespace {

// What the fetch loop brought: the tarballs in mission, then day order, the
// URLs the archive does not have (404), and the loop's wall time.
struct CdaacFetch {
  std::vector<CdaacFile> files;
  std::vector<std::string> missing;
  double wall_s = 0;
};

// The bound as a line states it: whole seconds, else milliseconds.
std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// Takes the hold of one cache file, making its directory first, so that
// one run at a time checks, downloads and places the tarball with its
// sidecar. A second run says that it waits, waits at most the bound, and
// then finds the first one's tarball cached.
Result<sl_store::output::Hold> hold_cache_file(const fs::path& file, const CacheWait& wait) {
  sl_store::output::HoldSpec spec;
  spec.output = file;
  spec.make = file.parent_path();
  spec.lock = sl_store::output::lock_path_for(file);
  spec.targets = {file, sibling(file, ".sha256")};
  spec.patience.bound = wait.bound;
  const std::string busy = sl_store::output::busy_line(file);
  bool waited = false;
  spec.patience.on_wait = [&](pid_t holder) {
    waited = true;
    if (!wait.notice) return;
    std::string line = busy + "; waiting for it";
    if (holder > 0) line += " (process " + std::to_string(holder) + ")";
    wait.notice(line + " for at most " + bound_text(wait.bound));
  };
  auto hold = sl_store::output::Hold::take(spec);
  if (!hold && waited && hold.error() == busy) {
    return s3::fail(busy + "; gave up after waiting " + bound_text(wait.bound));
  }
  if (!hold) return s3::fail(std::move(hold.error()));
  return std::move(*hold);
}

// One mission's tarball of one day into `file`: its HEAD, then, under the
// cache file's lock, the cached copy or a download. Absent when the
// archive does not have it (404).
Result<std::optional<CdaacFile>> fetch_tarball(s3::HttpAgent& agent, const TarballName& name,
                                               const fs::path& file, const std::string& mission,
                                               Day day, const CacheWait& wait) {
  const std::string shown = s3::without_userinfo(name.url);
  auto head = agent.head(name.url, s3::BodyForm::as_published);
  if (!head && head.error().http_status == 404) return std::nullopt;
  if (!head) return s3::fail("HEAD " + shown + ": " + head.error().message);
  if (!is_success(head->status)) {
    return s3::fail("HEAD " + shown + " answered HTTP " + std::to_string(head->status));
  }
  const std::optional<std::uint64_t> stated = stated_length(*head);
  std::optional<s3::Instant> modified;
  if (auto lm = head->header_text("last-modified")) modified = s3::parse_http_date(*lm);

  CdaacFile entry;
  auto held = hold_cache_file(file, wait);
  if (!held) return std::unexpected(held.error());
  if (auto hit = cached(file, sibling(file, ".sha256"), stated)) {
    entry = std::move(*hit);
  } else {
    auto got = stream_download(agent, name.url, file, stated);
    if (!got) return std::unexpected(got.error());
    entry.bytes = got->bytes;
    entry.sha256 = std::move(got->sha256);
  }
  held->keep();
  entry.mission = mission;
  entry.day = day_text(day);
  entry.url = shown;
  entry.path = sl_obs::absolute_uri(file);
  if (modified) {
    entry.last_modified = sl_obs::seam::seam_time(*modified);
    const s3::Instant day_end{std::chrono::sys_days{day} + std::chrono::days(1)};
    entry.latency_behind_day_end_s = sl_obs::table_command::whole_seconds(*modified, day_end);
  }
  entry.fetched_at = sl_obs::seam::seam_time(s3::now_utc());
  return entry;
}

// Every mission's tarball of every day below "<cache>/cdaac/<mission>/";
// the first failure ends the loop.
Result<CdaacFetch> fetch_tarballs(const std::vector<std::string>& missions,
                                  const std::vector<Day>& days, std::string_view base,
                                  const fs::path& cache_root, const CacheWait& wait) {
  s3::AgentSettings settings;
  settings.head_timeout = kCdaacTimeout;
  settings.body_timeout = kCdaacTimeout;
  s3::HttpAgent agent = s3::build_agent(settings);

  const auto start = std::chrono::steady_clock::now();
  CdaacFetch fetched;
  for (const std::string& mission : missions) {
    for (Day day : days) {
      const TarballName name = tarball_name(base, mission, day);
      const fs::path file = cache_root / "cdaac" / mission / name.file;
      auto got = fetch_tarball(agent, name, file, mission, day, wait);
      if (!got) return std::unexpected(got.error());
      if (*got) {
        fetched.files.push_back(std::move(**got));
      } else {
        fetched.missing.push_back(s3::without_userinfo(name.url));
      }
    }
  }
  fetched.wall_s = seconds_since(start);
  return fetched;
}

Json cdaac_file_json(const CdaacFile& f) {
  Json e = Json::object();
  e["mission"] = f.mission;
  e["day"] = f.day;
  e["url"] = f.url;
  e["path"] = f.path;
  e["bytes"] = f.bytes;
  e["sha256"] = f.sha256;
  e["last_modified"] = sl_obs::record::or_null(f.last_modified);
  e["fetched_at"] = sl_obs::record::or_null(f.fetched_at);
  e["cache_hit"] = f.cache_hit;
  e["latency_behind_day_end_s"] = sl_obs::record::or_null(f.latency_behind_day_end_s);
  return e;
}

// The cdaac-fetch record of what the loop brought, with its totals.
Json cdaac_record(const Options& options, std::string_view base, const fs::path& cache_root,
                  const CdaacFetch& fetched) {
  std::uint64_t total = 0;
  std::uint64_t hits = 0;
  std::optional<std::int64_t> latest;
  Json list = Json::array();
  for (const CdaacFile& f : fetched.files) {
    total += f.bytes;
    hits += f.cache_hit ? 1 : 0;
    if (f.latency_behind_day_end_s && (!latest || *f.latency_behind_day_end_s > *latest)) {
      latest = f.latency_behind_day_end_s;
    }
    list.push_back(cdaac_file_json(f));
  }
  Json record = Json::object();
  record["schema"] = kCdaacFetchSchema;
  record["status"] = fetched.files.empty() ? "EMPTY" : "READY";
  record["base"] = s3::without_userinfo(base);
  record["product"] = kProduct;
  record["missions"] = options.missions();
  record["cache_dir"] = sl_obs::absolute_uri(cache_root);
  record["files"] = std::move(list);
  record["missing"] = fetched.missing;
  record["total_bytes"] = total;
  record["cache_hits"] = hits;
  record["latency_behind_real_time_s"] = sl_obs::record::or_null(latest);
  record["latency_basis"] = kLatencyBasis;
  record["wall_s"] = fetched.wall_s;
  return record;
}

}  // namespace

Result<std::string> cmd_cdaac_fetch(const Options& options, const sl_obs::Endpoints& endpoints,
                                    const CacheWait& wait) {
  auto days = options.days();
  if (!days) return std::unexpected(days.error());
  const fs::path cache_root(options.cache_or_default());
  auto fetched = fetch_tarballs(options.missions(), *days, endpoints.cdaac_base, cache_root, wait);
  if (!fetched) return std::unexpected(fetched.error());
  return sl_obs::record::record_text(
      cdaac_record(options, endpoints.cdaac_base, cache_root, *fetched));
}

}  // namespace sl_gnssro
