// table --tarballs: the members of CDAAC daily tarballs into rows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/gnssro/cdaac_profile.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/tar.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"
#include "table.hpp"
#include "worker.hpp"

namespace sl_gnssro {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
using sl_obs::record::Json;
using sl_store::error::os_error_text;

namespace {

// A sidecar holds one digest and a line end; a larger file is no sidecar and
// is never read past this.
constexpr std::uint64_t kSidecarCap = 4096;

bool is_gzip_name(std::string_view name) { return name.ends_with(".gz") || name.ends_with(".tgz"); }

// Counts one member's outcome into the entry and the run; a profile inside
// the window becomes rows.
void take_member(CdaacOutcome& outcome, const Window& window,
                 const sl_obs::table::RowProvenance& provenance, SourceTarball& entry,
                 std::optional<s3::Instant>& first, std::optional<s3::Instant>& last,
                 Counters& counters, sl_obs::table::RowSink& sink, const Levels& levels) {
  if (std::holds_alternative<NotAProfile>(outcome)) {
    ++counters.members_not_profiles;
    return;
  }
  if (auto* bad = std::get_if<BadFlag>(&outcome)) {
    ++entry.profiles_bad_flag;
    ++counters.profiles_bad_flag;
    ++counters.bad_flags[bad->flag];
    return;
  }
  if (auto* u = std::get_if<Unreadable>(&outcome)) {
    ++entry.profiles_unreadable;
    ++counters.profiles_unreadable;
    if (entry.unreadable_examples.size() < kMaxUnreadableExamples) {
      entry.unreadable_examples.push_back(u->error.message);
    }
    return;
  }
  const Profile& profile = std::get<Profile>(outcome);
  ++entry.profiles_read;
  ++counters.profiles_read;
  if (!first || profile.time < *first) first = profile.time;
  if (!last || profile.time > *last) last = profile.time;
  if (!window.contains(profile.time)) {
    ++entry.profiles_outside_window;
    ++counters.profiles_outside_window;
    return;
  }
  ++entry.profiles_kept;
  ++counters.profiles_by_station_prefix[station_prefix(profile.station)];
  entry.rows += rows_for(profile, kSourceTarballs, provenance, counters, sink, levels);
}

// A member on its way to its outcome: no profile by its name, or queued
// for the child, whose answer comes in turn.
struct Queued {
  bool in_child = false;
  CdaacOutcome outcome;
  std::uint64_t bytes = 0;  // its name and bytes, when queued for the child
};

}  // namespace

Result<std::string> tarball_digest(const fs::path& tarball) {
  if (auto sidecar = sl_store::files::read_file(sibling(tarball, ".sha256"), kSidecarCap)) {
    const std::string_view trimmed = text::trim(*sidecar);
    // The digest's first characters go unquoted into the CSV: only a real
    // digest is taken from the sidecar.
    if (s3::is_hex_sha256(trimmed)) return std::string(trimmed);
  }
  std::expected<std::string, int> digest = s3::sha256_file(tarball);
  if (!digest) return s3::fail(os_error_text(digest.error()));
  return std::move(*digest);
}

Result<SourceTarball> convert_tarball(const std::string& input, const Window& window,
                                      const ProvenanceTimes& times, Counters& counters,
                                      sl_obs::table::RowSink& sink, const Levels& levels,
                                      ProfileWorker& worker) {
  const fs::path path(input);
  const std::string shown = text::path_text(path);
  // The tarball and its sidecar are opened under the cache file's shared
  // hold: a cdaac-fetch never replaces them between the two, so the digest
  // on every row is the one of the bytes read.
  sl_store::output::HoldSpec spec;
  spec.output = path;
  spec.lock = sl_store::output::lock_path_for(path);
  spec.share = sl_store::output::Share::shared;
  std::optional<sl_store::output::Hold> held;
  if (auto hold = sl_store::output::Hold::take(spec); hold) {
    held.emplace(std::move(*hold));
  } else {
    return s3::fail(std::move(hold.error()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s3::fail("cannot open " + shown + ": " + os_error_text(errno));
  std::unique_ptr<sl_obs::tar::ByteReader> reader = sl_obs::tar::fd_reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return s3::fail(shown + ": " + os_error_text(errno));

  SourceTarball entry;
  entry.path = sl_obs::absolute_uri(path);
  entry.bytes = static_cast<std::uint64_t>(st.st_size);
  // A tarball that cannot be read (a directory, a file that fails to read)
  // fails here first, named.
  auto digest = tarball_digest(path);
  if (!digest) return s3::fail(shown + ": " + digest.error().message);
  entry.sha256 = std::move(*digest);
  held.reset();  // the open descriptor reads the bytes the digest is of
  const sl_obs::table::RowProvenance provenance =
      provenance_of(entry.sha256, file_name_of(path), times);

  const std::string name = file_name_of(path);
  // The gzip stream is decoded on a thread of its own while this one turns
  // members into rows and the child decodes them. Measured (600 classic
  // members of 2,000 levels, 21 MB, medians of 21 alternating runs on 4
  // shared cores): 285 ms a run against 369 ms decoding on this thread.
  if (is_gzip_name(name)) {
    reader = sl_obs::tar::read_ahead(sl_obs::tar::gzip_reader(std::move(reader)));
  }
  sl_obs::tar::TarMembers members = sl_obs::tar::tar_members(std::move(reader), false, shown);
  std::optional<s3::Instant> first;
  std::optional<s3::Instant> last;
  // Members are counted in stream order. The profile candidates are queued
  // for the child, and the members after one are read meanwhile (those
  // that are no profile wait behind it): the outcomes are taken from the
  // front of the queue once it holds kMaxQueuedJobs members or
  // kMaxQueuedBytes for the child, or its front is ready. A request thus
  // holds less than kMaxQueuedBytes and one member (its name and bytes).
  std::deque<Queued> queue;
  std::uint64_t queued_bytes = 0;
  auto take_front = [&]() -> Result<void> {
    Queued q = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= q.bytes;
    if (q.in_child) {
      Result<CdaacOutcome> answer = worker.member_answer();
      if (!answer) return std::unexpected(answer.error());
      q.outcome = std::move(*answer);
    }
    take_member(q.outcome, window, provenance, entry, first, last, counters, sink, levels);
    return {};
  };
  while (std::optional<s3::Result<sl_obs::tar::TarMember>> member = members.next()) {
    if (!*member) return std::unexpected(member->error());
    ++entry.members;
    ++counters.tarball_members;
    const sl_obs::tar::TarMember& m = **member;
    if (decoded_in_child(m.name)) {
      worker.queue_member(shown + ": member " + text::lossy_utf8(m.name), m.name, m.data);
      queue.push_back(Queued{true, NotAProfile{}, m.name.size() + m.data.size()});
      queued_bytes += queue.back().bytes;
    } else {
      queue.push_back(Queued{false, NotAProfile{}});
    }
    while (!queue.empty() && (!queue.front().in_child || queue.size() >= kMaxQueuedJobs ||
                              queued_bytes >= kMaxQueuedBytes)) {
      if (Result<void> taken = take_front(); !taken) return std::unexpected(taken.error());
    }
  }
  while (!queue.empty()) {
    if (Result<void> taken = take_front(); !taken) return std::unexpected(taken.error());
  }
  if (first) entry.first_time = sl_obs::seam::seam_time(*first);
  if (last) entry.last_time = sl_obs::seam::seam_time(*last);
  ++counters.tarballs_read;
  return entry;
}

Json source_tarball_json(const SourceTarball& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["bytes"] = e.bytes;
  j["sha256"] = e.sha256;
  j["members"] = e.members;
  j["profiles_read"] = e.profiles_read;
  j["profiles_kept"] = e.profiles_kept;
  j["profiles_bad_flag"] = e.profiles_bad_flag;
  j["profiles_outside_window"] = e.profiles_outside_window;
  j["profiles_unreadable"] = e.profiles_unreadable;
  j["rows"] = e.rows;
  j["first_time"] = e.first_time ? Json(*e.first_time) : Json();
  j["last_time"] = e.last_time ? Json(*e.last_time) : Json();
  j["unreadable_examples"] = e.unreadable_examples;
  return j;
}

}  // namespace sl_gnssro
