#include "sl_obs/table_command.hpp"

#include <sys/stat.h>

#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"

namespace sl_obs::table_command {

namespace fs = std::filesystem;
namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

namespace {

Result<Instant> window_end(const std::optional<std::string>& value, std::string_view missing) {
  if (!value) return fail(std::string(missing));
  return sl_nexrad::s3::parse_time(*value);
}

fs::path canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// What tells two paths apart as files: the canonical form, and the device
// and inode when the file exists. Taken once per path, so a guard over many
// inputs resolves --out and its record once rather than once per input.
struct FileIdentity {
  fs::path canonical;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

FileIdentity identity_of(const fs::path& p) {
  FileIdentity id{canonical_form(p)};
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists && b.exists && a.device == b.device && a.inode == b.inode) return true;
  return a.canonical == b.canonical;
}

}  // namespace

Result<fs::path> check_out(const std::optional<fs::path>& out) {
  if (!out) return fail("--out FILE.csv is required");
  std::error_code ec;
  if (fs::is_directory(*out, ec)) {
    return fail("--out " + text::path_text(*out) + " is a directory; give the CSV path");
  }
  return *out;
}

Result<Window> check_window(const std::optional<std::string>& start,
                            const std::optional<std::string>& end) {
  Result<Instant> first = window_end(start, "--start is required");
  if (!first) return std::unexpected(first.error());
  Result<Instant> last = window_end(end, "--end is required");
  if (!last) return std::unexpected(last.error());
  if (Status ordered = check_order(*first, *last); !ordered) {
    return std::unexpected(ordered.error());
  }
  return Window{*first, *last};
}

Status check_order(Instant start, Instant end) {
  if (end < start) {
    return fail("--end " + seam::seam_time(end) + " precedes --start " + seam::seam_time(start));
  }
  return {};
}

Result<Window> check_out_and_window(const std::optional<fs::path>& out,
                                    const std::optional<std::string>& start,
                                    const std::optional<std::string>& end) {
  if (auto checked = check_out(out); !checked) return std::unexpected(checked.error());
  return check_window(start, end);
}

fs::path record_path(const fs::path& csv) {
  fs::path out = csv;
  out.replace_extension("json");
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  return same_identity(identity_of(a), identity_of(b));
}

Status guard_out(const fs::path& out, std::span<const fs::path> inputs) {
  const FileIdentity csv = identity_of(out);
  const FileIdentity record = identity_of(record_path(out));
  auto refuse = [&](const fs::path& victim) {
    return fail("--out " + text::path_text(out) + " would overwrite " + text::path_text(victim));
  };
  if (same_identity(record, csv)) return refuse(out);
  for (const fs::path& input : inputs) {
    const FileIdentity in = identity_of(input);
    if (same_identity(csv, in) || same_identity(record, in)) return refuse(input);
  }
  return {};
}

record::Json window_json(const Window& window) {
  record::Json j = record::Json::object();
  j["start"] = seam::seam_time(window.start);
  j["end"] = seam::seam_time(window.end);
  return j;
}

record::Json record_head(std::string_view schema, std::string_view source, const fs::path& csv,
                         const table::WrittenTable& written) {
  record::Json j = record::Json::object();
  j["schema"] = schema;
  j["status"] = written.rows > 0 ? "READY" : "EMPTY";
  j["source"] = source;
  j["table_schema"] = table::kTableSchema;
  j["path"] = absolute_uri(csv);
  j["sha256"] = written.sha256;
  j["rows"] = written.rows;
  j["bytes"] = written.bytes;
  return j;
}

Status write_record(const fs::path& csv, std::string_view record_text) {
  if (auto written = write_file(record_path(csv), record_text); !written) {
    return fail("cannot write the table record: " +
                sl_store::error::os_error_text(written.error()));
  }
  return {};
}

std::int64_t whole_seconds(Instant later, Instant earlier) {
  // The instants are taken apart into seconds and a fraction before they are
  // subtracted: two instants far apart differ by more nanoseconds than 64
  // bits hold.
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr std::int64_t kNano = 1'000'000'000;
  const nanoseconds l = later.time_since_epoch();
  const nanoseconds e = earlier.time_since_epoch();
  const seconds ls = duration_cast<seconds>(l);
  const seconds es = duration_cast<seconds>(e);
  const std::int64_t fraction = ((l - ls) - (e - es)).count();  // within (-2e9, 2e9)
  std::int64_t whole = (ls - es).count() + fraction / kNano;
  const std::int64_t rest = fraction % kNano;
  if (whole > 0 && rest < 0) return whole - 1;
  if (whole < 0 && rest > 0) return whole + 1;
  return whole;
}

}  // namespace sl_obs::table_command
