/*
 * Downloads the listed station files one after another through one HTTP agent, then the station
 * list, and writes a JSON record of them into the same directory. cmd_fetch makes that directory
 * before it asks for the index, so an unusable path costs no request; download_all then fills the
 * record, which is written last. Each failure goes straight back to the caller. The directories
 * made here are kept only once the record is written, so a run that fails earlier leaves behind
 * just those that hold something.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/download.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/igra2/fetch_record.hpp"
#include "sl_obs/igra2/station_list.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"
#include "sl_store/output.hpp"

namespace sl_igra2 {

namespace {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
using s3::fail;
using sl_obs::igra2::FetchedFile;
using sl_obs::igra2::FetchRecord;
using sl_obs::igra2::StationListFile;
using Clock = std::chrono::steady_clock;

// Applies when --request-pause-ms is not given; an explicit 0 turns the pauses off.
constexpr std::uint64_t kDefaultPauseMs = 200;

using sl_obs::seam::seconds_since;

// An answer without a modification time leaves the field absent in the record.
std::optional<std::string> seam_or_absent(std::optional<s3::Instant> t) {
  if (!t) return std::nullopt;
  return sl_obs::seam::seam_time(*t);
}

Result<void> write_download(const fs::path& path, std::string_view body) {
  if (auto written = sl_obs::write_file(path, body); !written) {
    return fail("cannot write " + sl_nexrad::text::path_text(path) + ": " +
                sl_store::error::os_error_text(written.error()));
  }
  return {};
}

// Creates the output directory with its missing parents, removed again
// (when empty) unless the run keeps them. When the path itself is an
// existing file, the failure is the one mkdir reports ("File exists"), not
// "Not a directory".
std::expected<sl_store::output::MadeDirectories, int> create_out_dir(const fs::path& dir) {
  auto made = sl_store::output::MadeDirectories::create(dir);
  // Success and every other error pass through unchanged. ENOTDIR is looked at again: for "a/b" it
  // stays when "a" is a file, but becomes EEXIST when "a/b" itself is one.
  if (made || made.error() != ENOTDIR) return made;
  std::error_code st;
  // The overload with an error code keeps a failed lookup from throwing; a path that is not found
  // fails the exists test below, and the first error stands.
  fs::file_status status = fs::status(dir, st);
  if (fs::exists(status) && !fs::is_directory(status)) return std::unexpected(EEXIST);
  return made;
}

// Downloads one listed station file into `dir` and describes it.
Result<FetchedFile> fetch_station_file(s3::HttpAgent& agent, const Listed& listed,
                                       const fs::path& dir) {
  // Started before the request, so wall_s covers the transfer, the write and the hashing, on a
  // clock that changes of the system time do not move.
  Clock::time_point start = Clock::now();
  auto download = sl_obs::net::get_with_last_modified(agent, listed.url);
  if (!download) return std::unexpected(download.error());
  fs::path path = dir / listed.file;
  if (auto written = write_download(path, download->body); !written) {
    return std::unexpected(written.error());
  }
  FetchedFile file;
  file.station_id = listed.station_id;
  file.file = listed.file;
  // The request above used the URL as given; credentials in it must not reach the record, which is
  // written to disk and returned as output.
  file.url = s3::without_userinfo(listed.url);
  file.path = sl_obs::absolute_uri(path);
  file.bytes = download->body.size();
  // Size and digest describe the body received in memory; the file is not read back.
  file.sha256 = s3::hex_sha256(download->body);
  file.last_modified = seam_or_absent(download->last_modified);
  file.fetched_at = sl_obs::seam::seam_time(s3::now_utc());
  file.wall_s = seconds_since(start);
  return file;
}

// Downloads the station list, checks that it gives elevations, writes it.
Result<StationListFile> fetch_station_list(s3::HttpAgent& agent, const std::string& url,
                                           const fs::path& dir) {
  auto download = sl_obs::net::get_with_last_modified(agent, url);
  if (!download) {
    return fail("the station list did not arrive (" + download.error().message +
                "); the surface levels need it");
  }
  // The lossy conversion serves the parser alone: the file and its digest below come from the
  // bytes as received, so they match the server's copy even where the text is not valid UTF-8.
  sl_obs::igra2::StationList list =
      sl_obs::igra2::parse_station_list(sl_nexrad::text::lossy_utf8(download->body));
  const std::string shown = s3::without_userinfo(url);
  // Tested before the write, so a list in an unknown layout is not stored. Station files
  // downloaded before it stay in the directory.
  if (list.elevations.empty()) {
    return fail(shown +
                " parsed to no station with an elevation; the layout this reader knows is ID "
                "1-11, LAT 13-20, LON 22-30, ELEV 32-37");
  }
  fs::path path = dir / kStationListName;
  if (auto written = write_download(path, download->body); !written) {
    return std::unexpected(written.error());
  }
  StationListFile file;
  file.url = shown;
  file.path = sl_obs::absolute_uri(path);
  file.bytes = download->body.size();
  file.sha256 = s3::hex_sha256(download->body);
  file.last_modified = seam_or_absent(download->last_modified);
  file.fetched_at = sl_obs::seam::seam_time(s3::now_utc());
  // Counts the stations with an elevation; those lacking one are counted apart in the next field,
  // so neither number is the total.
  file.stations = list.elevations.size();
  file.stations_without_elevation = list.without_elevation;
  return file;
}

// Downloads every file, pausing before each but the first, then the list.
Result<FetchRecord> download_all(const Listing& listing, const fs::path& dir,
                                 std::chrono::milliseconds pause, const std::string& list_url) {
  FetchRecord record;
  record.archive = s3::without_userinfo(listing.archive);
  record.out_dir = sl_obs::absolute_uri(dir);
  s3::HttpAgent agent = s3::build_agent();
  Clock::time_point start = Clock::now();
  for (const Listed& listed : listing.files) {
    // Every success appends to record.files, so it is empty only before the first download: three
    // files mean two pauses. The station list follows the last file without one.
    if (!record.files.empty() && pause.count() > 0) std::this_thread::sleep_for(pause);
    auto file = fetch_station_file(agent, listed, dir);
    if (!file) return std::unexpected(file.error());
    record.total_bytes += file->bytes;
    record.files.push_back(std::move(*file));
  }
  auto list = fetch_station_list(agent, list_url, dir);
  if (!list) return std::unexpected(list.error());
  record.total_bytes += list->bytes;
  record.station_list = std::move(*list);
  // Includes the pauses and the station list, so it can exceed the sum of the files' own times.
  record.wall_s = seconds_since(start);
  return record;
}

}  // namespace

Result<std::string> cmd_fetch(const Options& options, const Endpoints& endpoints) {
  if (!options.out) return fail("--out DIR is required");
  const fs::path& dir = *options.out;
  auto made = create_out_dir(dir);
  if (!made) {
    return fail("cannot create " + sl_nexrad::text::path_text(dir) + ": " +
                sl_store::error::os_error_text(made.error()));
  }
  auto listing = list_archive(options, endpoints);
  if (!listing) return std::unexpected(listing.error());
  // The listing is sorted by file name, so a limit of 2 keeps the first two names. A limit of 0
  // keeps none, and the station list is still fetched. Without the size test, a larger limit would
  // pad the listing with empty entries.
  if (options.limit && *options.limit < listing->files.size()) {
    listing->files.resize(*options.limit);
  }
  // A pause beyond the clock's range waits as long as the clock can count.
  std::uint64_t pause_ms =
      std::min<std::uint64_t>(options.request_pause_ms.value_or(kDefaultPauseMs),
                              std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // The cap is 9,223,372,036,854 ms: times 1,000,000 it still fits a signed 64-bit count of
  // nanoseconds, and it keeps this cast from turning a huge value negative.
  std::chrono::milliseconds pause(static_cast<std::int64_t>(pause_ms));
  auto record = download_all(*listing, dir, pause,
                             endpoints.igra2_station_list_origin + std::string(kStationListPath));
  if (!record) return std::unexpected(record.error());
  std::string text = sl_obs::record::record_text(sl_obs::igra2::fetch_record_json(*record));
  // A run whose download failed never gets here, so a fetch.json left by an earlier run stays as
  // it was.
  const fs::path record_path = dir / "fetch.json";
  if (auto written = sl_obs::write_file(record_path, text); !written) {
    return fail(sl_nexrad::text::path_text(record_path) + ": cannot write the fetch record: " +
                sl_store::error::os_error_text(written.error()));
  }
  made->keep();
  return text;
}

}  // namespace sl_igra2
