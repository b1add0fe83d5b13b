#include "sl_obs/table_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"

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

// What a path names when that is a device, FIFO or socket, itself or at the
// end of its links: a table written there would replace the node (or the
// link a user meant as the device, as /dev/stdout).
std::optional<std::string_view> special_kind(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return std::nullopt;
}

// Whether a path names something in /dev or /proc: the directory tree
// itself or a name below it.
bool in_system_tree(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  return it != p.end() && (*it == "dev" || *it == "proc");
}

// How many links a chain may have before it counts as a loop, as the
// system counts them.
constexpr int kLinkChainLimit = 40;

// Whether a path lies under /dev or /proc, as written or with its
// directory resolved, or is a link whose chain passes through either. A
// name there stands for a device or a descriptor (/dev/stdout,
// /proc/self/fd/1), whatever it leads to at the end; a table placed there
// would replace the system's link or write into a process's files.
bool leads_into_system(const fs::path& given) {
  std::error_code ec;
  fs::path at = fs::absolute(given, ec);
  if (ec) return false;
  for (int step = 0; step < kLinkChainLimit; ++step) {
    at = at.lexically_normal();
    if (in_system_tree(at)) return true;
    fs::path dir = fs::weakly_canonical(at.parent_path(), ec);
    if (ec) dir = at.parent_path();
    const fs::path place = (dir / at.filename()).lexically_normal();
    if (in_system_tree(place)) return true;
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const fs::path target = fs::read_symlink(place, ec);
    if (ec) return false;
    at = target.is_absolute() ? target : dir / target;
  }
  return false;  // a chain this long (a loop) never reached either tree
}

// The CSV's path as a record names it: where the CSV stands once placed, a
// regular file in its directory, so its directory's canonical path joined
// with its name. Neither a link now at its place nor its absence yet
// changes that.
std::string placed_uri(const fs::path& csv) {
  const fs::path name = csv.filename();
  if (name.empty() || name == "." || name == "..") return absolute_uri(csv);
  const fs::path parent = csv.parent_path();
  std::string uri = absolute_uri(parent.empty() ? fs::path(".") : parent);
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri + text::path_text(name);
}

// The largest start of a file read to learn which record it is.
constexpr std::uint64_t kRecordHeadCap = 4096;

// The "schema" of the record a regular file at `path` holds, when it is one
// as this system writes them (a JSON object whose first member is
// "schema"): a fetch record, a table record, another program's record.
std::optional<std::string> record_schema_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto reader = sl_store::files::FileReader::open(path);
  if (!reader) return std::nullopt;
  std::string head;
  while (head.size() < kRecordHeadCap) {
    auto got = reader->append_to(head, kRecordHeadCap - head.size());
    if (!got || *got == 0) break;
  }
  std::string_view rest(head);
  auto skip_space = [&] {
    while (!rest.empty() &&
           (rest[0] == ' ' || rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\t'))
      rest.remove_prefix(1);
  };
  auto take = [&](std::string_view word) {
    skip_space();
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    return true;
  };
  if (!take("{") || !take("\"schema\"") || !take(":") || !take("\"")) return std::nullopt;
  const std::size_t end = rest.find('"');
  if (end == std::string_view::npos || rest.substr(0, end).find('\\') != std::string_view::npos)
    return std::nullopt;
  return std::string(rest.substr(0, end));
}

Error record_failure(int err) {
  return sl_nexrad::s3::boxed_error("cannot write the table record: " +
                                    sl_store::error::os_error_text(err));
}

}  // namespace

Result<fs::path> check_out(const std::optional<fs::path>& out) {
  if (!out) return fail("--out FILE.csv is required");
  std::error_code ec;
  if (fs::is_directory(*out, ec)) {
    return fail("--out " + text::path_text(*out) + " is a directory; give the CSV path");
  }
  for (const fs::path& path : {*out, record_path(*out)}) {
    if (std::optional<std::string_view> kind = special_kind(path)) {
      return fail(text::path_text(path) + ": is a " + std::string(*kind) +
                  ", not a regular file; give the CSV path");
    }
    if (leads_into_system(path)) {
      return fail(text::path_text(path) +
                  ": is under /dev or /proc, or a link into them; give the CSV path");
    }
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

Result<OpenWindow> check_open_window(const std::optional<std::string>& start,
                                     const std::optional<std::string>& end, BoundOrder order,
                                     BoundParser parse) {
  auto bound = [&](const std::optional<std::string>& value,
                   std::string_view option) -> Result<std::optional<Instant>> {
    if (!value) return std::nullopt;
    Result<Instant> parsed = parse(*value);
    if (!parsed) return fail(std::string(option) + ": " + parsed.error().message);
    return *parsed;
  };
  OpenWindow window;
  Result<std::optional<Instant>> first = bound(start, "--start");
  if (!first) return std::unexpected(first.error());
  window.start = *first;
  Result<std::optional<Instant>> last = bound(end, "--end");
  if (!last) return std::unexpected(last.error());
  window.end = *last;
  if (order == BoundOrder::checked && window.start && window.end) {
    if (Status ordered = check_order(*window.start, *window.end); !ordered) {
      return std::unexpected(ordered.error());
    }
  }
  return window;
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
  j["path"] = placed_uri(csv);
  j["sha256"] = written.sha256;
  j["rows"] = written.rows;
  j["bytes"] = written.bytes;
  return j;
}

struct OutputHold::State {
  fs::path csv;
  sl_store::output::Hold hold;
};

OutputHold::OutputHold(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputHold::OutputHold(OutputHold&&) noexcept = default;
OutputHold& OutputHold::operator=(OutputHold&&) noexcept = default;
OutputHold::~OutputHold() = default;

Result<OutputHold> OutputHold::take(const fs::path& csv, std::string_view record_schema) {
  const fs::path record = record_path(csv);
  if (std::optional<std::string> other = record_schema_at(record);
      other && *other != record_schema) {
    return fail("--out " + text::path_text(csv) + " would overwrite " + text::path_text(record));
  }
  sl_store::output::HoldSpec spec;
  spec.output = csv;
  spec.make = csv.parent_path();
  // Keyed by the record: two --out names that share it (t.csv, t.txt)
  // take one lock, so neither run removes the other's staged record.
  spec.lock = sl_store::output::lock_path_for(record);
  spec.targets = {csv, record};
  auto hold = sl_store::output::Hold::take(spec);
  if (!hold) return fail(std::move(hold.error()));
  return OutputHold(std::make_unique<State>(State{csv, std::move(*hold)}));
}

const fs::path& OutputHold::csv() const { return state_->csv; }

void OutputHold::keep() { state_->hold.keep(); }

Result<std::string> write_table(OutputHold& hold, table::TableWriter& writer,
                                const RecordText& record_text) {
  const fs::path record = record_path(hold.csv());
  std::string text;
  std::optional<sl_store::files::AtomicFile> staged;
  int staging_error = 0;
  auto stage = [&](const table::WrittenTable& table) {
    text = record_text(table);
    auto file = sl_store::files::AtomicFile::create(record);
    if (!file) {
      staging_error = file.error().os_errno;
      return;
    }
    auto done = file->write(text);
    if (done) done = file->seal();
    if (!done) {
      staging_error = done.error().os_errno;
      return;
    }
    staged.emplace(std::move(*file));
  };
  // The record is rendered and staged while the CSV goes to disk: against
  // staging it after, this saves about a tenth of sl_ndbc table's time
  // (100 MB of reports, a 5.7 MB record: 0.337 s against 0.372 s) and 1% of
  // sl_igra2 table's (100 MB: 1.515 s against 1.534 s), medians of 15
  // alternating runs.
  auto written = writer.finish_unplaced(stage);
  if (!written) return std::unexpected(written.error());
  if (staging_error != 0 || !staged) {
    return std::unexpected(record_failure(staging_error != 0 ? staging_error : EINVAL));
  }
  // The old record goes first: from here on no record stands beside a CSV
  // it does not describe, and the new one comes last.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(record_failure(errno));
  }
  if (auto placed = writer.place(); !placed) return std::unexpected(placed.error());
  if (auto placed = staged->commit(); !placed) {
    return std::unexpected(record_failure(placed.error().os_errno));
  }
  hold.keep();
  return text;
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
