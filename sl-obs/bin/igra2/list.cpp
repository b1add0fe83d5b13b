/*
 * Turns a collection name into a directory URL, reads the index there and keeps the station files
 * it names, for the list record and for cmd_fetch alike. list_archive refuses an unknown
 * collection before any request and an empty result at the end, so a Listing it returns holds at
 * least one file. Its archive URL keeps any user info for later requests; that is stripped where
 * the URL enters a record or one of the messages built here.
 */
#include <algorithm>

#include "commands.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/net.hpp"
#include "sl_obs/record.hpp"

namespace sl_igra2 {

namespace {

namespace s3 = sl_nexrad::s3;
using s3::fail;

constexpr std::string_view kIndexLabel = "IGRA2 directory index";

// The directory name of a known collection.
std::optional<std::string_view> collection_directory(std::string_view name) {
  // The match is exact: "Y2D" is unknown, and list_archive answers it with an error.
  if (name == "y2d") return "data-y2d";
  if (name == "por") return "data-por";
  return std::nullopt;
}

// Lets the caller join with "/" without doubling it: "archive//" becomes "archive".
std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Keeps the files of the requested stations; every requested id must have one.
Result<std::vector<Listed>> keep_stations(std::vector<Listed> files,
                                          const std::vector<std::string>& stations) {
  // Erasing keeps the order of what remains, so a sorted list stays sorted. An empty request list
  // erases everything and leaves no id missing, which list_archive then refuses as an empty
  // listing.
  std::erase_if(files, [&](const Listed& f) {
    return std::ranges::find(stations, f.station_id) == stations.end();
  });
  std::vector<std::string> missing;
  for (const std::string& id : stations) {
    // All missing ids are gathered so that one message names them together; an id requested twice
    // is named twice.
    if (std::ranges::find(files, id, &Listed::station_id) == files.end()) missing.push_back(id);
  }
  if (!missing.empty()) {
    return fail("the archive index names no file for stations " +
                sl_nexrad::text::quoted_list(missing) +
                "; an IGRA2 id is eleven characters (e.g. USM00072365) and the year-to-date "
                "collection holds only stations that reported this year");
  }
  return files;
}

}  // namespace

Result<Listing> list_archive(const Options& options, const Endpoints& endpoints) {
  std::string base = without_trailing_slashes(
      options.archive.value_or(endpoints.igra2_archive_origin + std::string(kArchivePath)));
  std::string collection = options.collection.value_or("y2d");
  std::optional<std::string_view> directory = collection_directory(collection);
  if (!directory) {
    return fail("--collection " + sl_nexrad::text::quoted(collection) + " is not one of y2d, por");
  }
  Listing listing{base + "/" + std::string(*directory), {}};
  std::string index;
  {
    // This agent serves the one index request and is gone before the index is scanned.
    s3::HttpAgent agent = s3::build_agent();
    auto text = sl_obs::net::get_text(agent, kIndexLabel, listing.archive + "/");
    if (!text) return std::unexpected(text.error());
    index = std::move(*text);
  }
  listing.files = sl_obs::igra2::scan_index(index, listing.archive);
  if (options.stations) {
    // The files are moved out and come back filtered; after a failure the function returns without
    // reading the emptied list.
    auto kept = keep_stations(std::move(listing.files), *options.stations);
    if (!kept) {
      return std::unexpected(
          s3::concerning(s3::without_userinfo(listing.archive) + "/", kept.error()));
    }
    listing.files = std::move(*kept);
  }
  // Reached with or without a station filter, so callers need not handle an empty listing.
  if (listing.files.empty()) {
    return fail("the directory index at " + s3::without_userinfo(listing.archive) +
                "/ names no station file; the archive layout changed or the collection is empty");
  }
  return listing;
}

Result<std::string> cmd_list(const Options& options, const Endpoints& endpoints) {
  auto listing = list_archive(options, endpoints);
  if (!listing) return std::unexpected(listing.error());
  using sl_obs::record::Json;
  Json stations = Json::array();
  for (const Listed& f : listing->files) {
    Json entry = Json::object();
    entry["station_id"] = f.station_id;
    entry["file"] = f.file;
    entry["url"] = s3::without_userinfo(f.url);
    stations.push_back(std::move(entry));
  }
  Json record = Json::object();
  record["schema"] = kListSchema;
  record["status"] = "READY";
  record["archive"] = s3::without_userinfo(listing->archive);
  // Equals the length of the stations array, which gets one entry per file.
  record["files"] = listing->files.size();
  record["stations"] = std::move(stations);
  return sl_obs::record::record_text(record);
}

}  // namespace sl_igra2
