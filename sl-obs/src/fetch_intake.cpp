/*
 * Connects files on disk with the times a fetch record holds for them. Record entries are added
 * under a file name as published and received times; later a path is reduced to the same kind of
 * name and its times are looked up for the row's provenance. The remaining functions read a
 * record's text and word the errors for one that cannot be used.
 */
#include "sl_obs/fetch_intake.hpp"

#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/table.hpp"
#include "sl_store/error.hpp"
#include "sl_store/path_name.hpp"

namespace sl_obs::fetch_intake {

namespace text = sl_nexrad::text;

// The text is expected without a zone and is read as UTC: "2024-05-01T06:00:00" is parsed with a Z
// added.
std::optional<Instant> record_time(std::string_view written) {
  std::string with_zone(written);
  with_zone += 'Z';
  Result<Instant> t = sl_nexrad::s3::parse_time(with_zone);
  if (!t) return std::nullopt;
  return *t;
}

// The two times stand apart: one that does not parse is left out and the other is still stored. A
// name added again replaces its earlier time.
void add_entry(FetchTimes& times, const std::string& name,
               const std::optional<std::string>& last_modified, std::string_view fetched_at) {
  if (last_modified) {
    if (std::optional<Instant> t = record_time(*last_modified)) times.published[name] = *t;
  }
  if (std::optional<Instant> t = record_time(fetched_at)) times.received[name] = *t;
}

// An empty result means there is no usable name, and provenance_for then skips the lookup.
std::string match_name(std::string_view path) {
  std::optional<std::string_view> name = sl_store::path_name::last_component(path);
  if (!name || !text::is_utf8(*name)) return {};
  return std::string(*name);
}

std::string match_name_no_dot(std::string_view path) {
  // The slashes are removed for this test only, so "a/." and "a/./" are both refused while
  // match_name still gets the path as given.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "." || trimmed.ends_with("/.")) return {};
  return match_name(path);
}

table::RowProvenance provenance_for(const FetchTimes& times, const std::string& name,
                                    std::string revision) {
  table::RowProvenance p;
  p.revision = std::move(revision);
  // The revision is kept even when the file has no name to look up.
  if (name.empty()) return p;
  p.published_time = lookup(times.published, name);
  p.received_time = lookup(times.received, name);
  return p;
}

Result<std::string> read_record_text(const std::filesystem::path& path) {
  std::expected<std::string, std::string> content = read_utf8(path);
  if (!content)
    return sl_nexrad::s3::fail("cannot read " + text::path_text(path) + ": " + content.error());
  return std::move(*content);
}

Error not_a_fetch_record(const std::filesystem::path& path, std::string_view message) {
  return sl_nexrad::s3::boxed_error(text::path_text(path) +
                                    " is not a fetch record: " + std::string(message));
}

Error wrong_schema(const std::filesystem::path& path, std::string_view stated,
                   std::string_view expected) {
  return sl_nexrad::s3::boxed_error(text::path_text(path) + " declares schema " +
                                    text::quoted(stated) + ", expected " + text::quoted(expected));
}

}  // namespace sl_obs::fetch_intake
