#pragma once
// Reading back a fetch record: the file is read as UTF-8 text, held
// strictly against the record kind its table command declares, its schema
// compared, and its file entries turned into two lookups from a file name
// to the time the archive last modified the file and to the time the fetch
// received it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/record_reader.hpp"

namespace sl_obs::table {
struct RowProvenance;
}

namespace sl_obs::fetch_intake {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;

/// File name (exactly as the entry writes it) to a UTC instant.
using TimeMap = std::map<std::string, Instant>;

/// The two lookups a table command takes from a fetch record.
struct FetchTimes {
  TimeMap published;  ///< the entry's "last_modified"
  TimeMap received;   ///< the entry's "fetched_at"
};

/// A record time as written by seam_time: the text with "Z" appended, read
/// by parse_time; absent when it does not read.
std::optional<Instant> record_time(std::string_view text);

/// Adds one file entry to the lookups; call it in the record's order so the
/// later entry of a name wins. A time that is null or does not read leaves
/// that lookup as it was, without a message.
void add_entry(FetchTimes& times, const std::string& name,
               const std::optional<std::string>& last_modified, std::string_view fetched_at);

/// The name a fetch record's entry and a table input are matched by: the
/// path's last component (sl_store::path_name::last_component) when it is
/// UTF-8; empty when there is none, which matches nothing.
std::string match_name(std::string_view path);

/// sl_gnssro's own form of match_name: a path whose last component is "."
/// names nothing ("dir/file/." is empty here, "file" for match_name);
/// every other path names what match_name names.
std::string match_name_no_dot(std::string_view path);

/// The value `map` holds for `key`, or nothing.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

/// The provenance of a row from the file `name` (a match_name): the
/// revision given, and the times the fetch record states for the file as
/// published_time and received_time, each absent when the record has none
/// or the name is empty.
table::RowProvenance provenance_for(const FetchTimes& times, const std::string& name,
                                    std::string revision);

/// The file's text, or "cannot read {}: {}" with the path and the system's
/// reason (an OS error, or the UTF-8 fault).
Result<std::string> read_record_text(const std::filesystem::path& path);

/// "{} is not a fetch record: {}" with the path and the reader's message.
Error not_a_fetch_record(const std::filesystem::path& path, std::string_view message);

/// "{} declares schema {:?}, expected {:?}".
Error wrong_schema(const std::filesystem::path& path, std::string_view stated,
                   std::string_view expected);

/// Reads the fetch record at `path` as the kind `shape` declares (failing
/// with "cannot read" or "is not a fetch record"), then compares the
/// record's `schema` member with `expected_schema` ("declares schema").
template <class T>
Result<T> read_fetch_record_file(const std::filesystem::path& path, const record::Shape<T>& shape,
                                 std::string T::*schema, std::string_view expected_schema) {
  Result<std::string> text = read_record_text(path);
  if (!text) return std::unexpected(text.error());
  record::ReadResult<T> value = record::read_record(*text, shape);
  if (!value) return std::unexpected(not_a_fetch_record(path, value.error()));
  if ((*value).*schema != expected_schema) {
    return std::unexpected(wrong_schema(path, (*value).*schema, expected_schema));
  }
  return std::move(*value);
}

}  // namespace sl_obs::fetch_intake
