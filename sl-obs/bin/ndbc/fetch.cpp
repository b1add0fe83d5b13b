/*
 * Downloads the station table and then the realtime2 platform files, one at a time over one agent,
 * and leaves a JSON record of them in the same directory. cmd_fetch drives the run: it makes the
 * output directory, fetches the station table, gets the file names from platform_names and passes
 * each to fetch_one. Any failure other than a 404 on a platform file ends the run at once, so
 * fetch.json is written only after the whole list has been gone through.
 */
#include <chrono>
#include <system_error>
#include <thread>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/download.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/ndbc/index.hpp"
#include "sl_obs/net.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"
#include "sl_store/output.hpp"

namespace sl_ndbc {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace ndbc = sl_obs::ndbc;
using sl_store::error::os_error_text;

namespace {

constexpr std::uint64_t kDefaultPauseMs = 100;

using sl_obs::seam::seconds_since;

// Callers append paths that begin with a slash, so "base//" has to become "base" or the URLs would
// hold doubled slashes. A string of slashes alone ends up empty.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// With --stations the index is not requested at all: each id becomes a name, 41001 giving
// "41001.txt", in the order given and with repeats kept.
s3::Result<std::vector<std::string>> platform_names(const Options& options, s3::HttpAgent& agent,
                                                    const std::string& archive) {
  std::vector<std::string> names;
  if (options.stations) {
    for (const std::string& id : *options.stations) names.push_back(id + ".txt");
  } else {
    const std::string index_url = archive + "/realtime2/";
    auto index = sl_obs::net::get_text(agent, ndbc::kIndexLabel, index_url);
    if (!index) return std::unexpected(index.error());
    auto listed = ndbc::realtime2_names(*index);
    if (!listed) {
      return std::unexpected(s3::concerning(s3::without_userinfo(index_url), listed.error()));
    }
    names = std::move(*listed);
  }
  // The limit cuts either kind of list. The size check matters because resize would otherwise pad
  // a short list with empty names.
  if (options.limit && *options.limit < names.size()) names.resize(*options.limit);
  return names;
}

// The name goes into a JSON record, which has to be UTF-8, so a file name that is not becomes an
// empty string.
std::string name_of(const fs::path& path) {
  std::string name = path.filename().string();
  return sl_nexrad::text::is_utf8(name) ? name : std::string();
}

}  // namespace

// The body is held whole in memory, and its size and digest are taken from that buffer, not from
// reading the file back. The recorded wall time spans the download, the write and the hashing.
s3::Result<ndbc::FetchedFile> fetch_one(s3::HttpAgent& agent, std::string_view url,
                                        const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  auto download = sl_obs::net::get_with_last_modified(agent, url);
  if (!download) return std::unexpected(download.error());
  sl_store::output::MadeDirectories made;
  // A bare file name has an empty parent, so there is no directory to create.
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    auto created = sl_store::output::MadeDirectories::create(parent);
    if (!created) {
      return s3::fail("cannot create " + sl_nexrad::text::path_text(parent) + ": " +
                      os_error_text(created.error()));
    }
    made = std::move(*created);
  }
  if (auto written = sl_obs::write_file(path, download->body); !written) {
    return s3::fail("cannot write " + sl_nexrad::text::path_text(path) + ": " +
                    os_error_text(written.error()));
  }
  made.keep();
  ndbc::FetchedFile file;
  file.name = name_of(path);
  file.url = s3::without_userinfo(url);
  file.path = sl_obs::absolute_uri(path);
  file.bytes = download->body.size();
  file.sha256 = sl_nexrad::s3::hex_sha256(download->body);
  if (download->last_modified)
    file.last_modified = sl_obs::seam::seam_time(*download->last_modified);
  file.fetched_at = sl_obs::seam::seam_time(s3::now_utc());
  file.wall_s = seconds_since(start);
  return file;
}

Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints) {
  if (!options.out) return s3::fail("--out DIR is required");
  const fs::path out(*options.out);
  auto made = sl_store::output::MadeDirectories::create(out / "realtime2");
  if (!made) return s3::fail("cannot create " + *options.out + ": " + os_error_text(made.error()));
  const std::string archive =
      without_trailing_slashes(options.archive ? *options.archive : endpoints.ndbc_archive);

  s3::HttpAgent agent = s3::build_agent();
  const auto start = std::chrono::steady_clock::now();
  ndbc::FetchRecord record;
  auto table = fetch_one(agent, archive + "/stations/station_table.txt", out / "station_table.txt");
  if (!table) return std::unexpected(table.error());
  record.station_table = std::move(*table);

  auto names = platform_names(options, agent, archive);
  if (!names) return std::unexpected(names.error());
  const auto pause = std::chrono::milliseconds(options.request_pause_ms.value_or(kDefaultPauseMs));
  // The pause falls between requests only, never before the first file, and it also follows a 404.
  // A pause of 0 skips the sleep.
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    auto file = fetch_one(agent, archive + "/realtime2/" + name, out / "realtime2" / name);
    if (file) {
      record.files.push_back(std::move(*file));
    } else if (file.error().http_status == 404) {
      // The run goes on after a 404, so a mistyped --stations id shows up in this list instead of
      // as an error.
      record.missing.push_back(name);
    } else {
      return std::unexpected(file.error());
    }
  }

  record.wall_s = seconds_since(start);
  // Missing files add nothing: a table of 1000 bytes and files of 200 and 300 give 1500.
  record.total_bytes = record.station_table.bytes;
  for (const ndbc::FetchedFile& f : record.files) record.total_bytes += f.bytes;
  record.archive = s3::without_userinfo(archive);
  record.out_dir = sl_obs::absolute_uri(out);
  std::string text = sl_obs::record::record_text(ndbc::fetch_record_json(record));
  const fs::path record_path = out / "fetch.json";
  if (auto written = sl_obs::write_file(record_path, text); !written) {
    return s3::fail(sl_nexrad::text::path_text(record_path) +
                    ": cannot write the fetch record: " + os_error_text(written.error()));
  }
  made->keep();
  return text;
}

}  // namespace sl_ndbc
