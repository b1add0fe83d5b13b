#include "worker.hpp"

#include <malloc.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "dataloft/format.hpp"
#include "dataloft/limits.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"
#include "sl_obs/tar.hpp"
#include "sl_store/files.hpp"

namespace sl_gnssro {

namespace {

namespace child = sl_store::child;
namespace s3 = sl_nexrad::s3;

// The child's one job is "profiles": it answers requests until its socket
// closes. A request is
//   'J' (u64 count, then per job: kind byte, u64 length, payload)
// with jobs of two kinds:
//   'F' (path)                                 read, hash and decode an L2a file
//   'C' (u64 name length, name, member bytes)  decode a tarball member
// Each job is answered in turn, a job's failure message ('E') ending the
// request; every answer is made of frames:
//   'D' (u64 size, 64-byte digest)  the file as read (L2a files only, first)
//   'E' (text)                      the job's failure message
//   'B' (text)                      the member's bad flag, trimmed
//   'N' (empty)                     the member is no profile
//   'P' (i64 time in ns, u64 levels, u8 superrefraction given, f64 its
//        value, station text)       a profile, then its 'V' frame
//   'V' (f64 values)                its altitudes, then as many latitudes,
//                                   longitudes, refractivities and dry
//                                   pressures
//   'Z' (empty)                     the request is answered
constexpr std::string_view kJob = "profiles";
// A request holds less than kMaxQueuedBytes of members and one member,
// whose name and bytes the tar reader caps each, with length fields.
constexpr std::uint64_t kMaxRequest =
    2 * sl_obs::tar::kMaxMemberBytes + kMaxQueuedBytes + (std::uint64_t{1} << 20);
// Messages, flags and stations: texts the readers build from a member name
// or a path and a few words.
constexpr std::uint64_t kMaxText = sl_obs::tar::kMaxMemberBytes + (std::uint64_t{1} << 20);
constexpr std::size_t kProfileHead = 8 + 8 + 1 + 8;
// Job after job needs much the same memory (the file's bytes and their
// copies, the libraries' caches, the lists): freed memory stays in the
// heap (no mapping of its own per large block, no trimming), so the next
// job reuses pages already faulted in instead of clearing new ones. What
// is kept is bounded by the largest job, within the address limit.
// Measured (whole runs, child and parent, three rounds of six on a shared
// machine): 300 netCDF-4 members of 2,000 levels, 7,800 page faults and
// 0.38-0.88 s against 35,400 and 0.79-1.84 s without; 200 L2a files of
// 2,000 levels, 2,500 against 16,600 faults and 0.27-0.54 s against
// 0.56-1.03 s.
constexpr int kKeptBlockBytes = 32 << 20;  // the most glibc takes from the heap
constexpr int kKeptHeapBytes = 1 << 30;
constexpr std::size_t kDigestHead = 8 + 64;

// ---- the child's side ----

void send_profile(child::Answers& send, const Profile& p) {
  std::string head;
  child::put_u64(head, static_cast<std::uint64_t>(p.time.time_since_epoch().count()));
  child::put_u64(head, p.levels);
  head.push_back(p.superrefraction_height_m ? '\1' : '\0');
  child::put_u64(head, std::bit_cast<std::uint64_t>(p.superrefraction_height_m.value_or(0.0)));
  head += p.station;
  send.frame('P', head);
  send.head('V', 5 * p.levels * sizeof(double));
  for (const std::vector<double>* list :
       {&p.altitude_m, &p.latitude_deg, &p.longitude_deg, &p.refractivity_n, &p.dry_pressure_pa}) {
    send.bytes({reinterpret_cast<const char*>(list->data()), list->size() * sizeof(double)});
  }
}

// The file is read once: its digest and its profile come from these bytes.
// False when the answer is a failure message.
bool send_file(child::Answers& send, const std::string& input) {
  const std::filesystem::path path(input);
  const std::string file = sl_nexrad::text::path_text(path);
  std::string head;
  Result<Profile> profile;
  {
    auto bytes = child::read_input(path, dataloft::kNetcdfFileCap);
    if (!bytes) {
      send.frame('E', "cannot read " + bytes.error().message(file));
      return false;
    }
    child::put_u64(head, bytes->size());
    head += s3::hex_sha256(*bytes);
    profile = read_profile_bytes(file, *bytes);
  }
  send.frame('D', head);
  if (!profile) {
    send.frame('E', profile.error().message);
    return false;
  }
  send_profile(send, *profile);
  return true;
}

// False when the member is refused (its answer is the reader's message).
bool send_member(child::Answers& send, std::string_view name, std::string_view bytes) {
  child::stated(bytes.size());  // the member's bytes, which the reader copies
  CdaacOutcome outcome = read_cdaac_profile(name, bytes);
  if (std::holds_alternative<NotAProfile>(outcome)) {
    send.frame('N', {});
  } else if (const auto* bad = std::get_if<BadFlag>(&outcome)) {
    send.frame('B', bad->flag);
  } else if (const auto* u = std::get_if<Unreadable>(&outcome)) {
    send.frame('E', u->error.message);
    return false;
  } else {
    send_profile(send, std::get<Profile>(outcome));
  }
  return true;
}

// ---- the parent's side ----

// The frames of a profile after its 'P' head, checked before use: a
// station the CSV can take, a superrefraction height the reader could
// give, and five lists of exactly `levels` values.
bool read_profile(child::Child& from, std::uint64_t length, Profile& p) {
  if (length < kProfileHead || length - kProfileHead > kMaxText) return false;
  std::string head;
  if (!from.text(length, head)) return false;
  p.time =
      s3::Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(child::get_u64(head.data()))));
  p.levels = child::get_u64(head.data() + 8);
  const char given = head[16];
  const double height = std::bit_cast<double>(child::get_u64(head.data() + 17));
  if (p.levels > dataloft::kMaxArrayElements || (given != 0 && given != 1)) return false;
  if (given == 1) {
    if (!(height > 0 && height < 1e19)) return false;
    p.superrefraction_height_m = height;
  }
  p.station = head.substr(kProfileHead);
  if (sl_obs::table::safe_station_id(p.station) != p.station) return false;
  const std::optional<child::FrameHead> frame = from.head();
  const std::uint64_t list_bytes = p.levels * sizeof(double);
  if (!frame || frame->kind != 'V' || frame->length != 5 * list_bytes) return false;
  for (std::vector<double>* list :
       {&p.altitude_m, &p.latitude_deg, &p.longitude_deg, &p.refractivity_n, &p.dry_pressure_pa}) {
    if (!from.values(list_bytes, p.levels, *list)) return false;
  }
  return true;
}

}  // namespace

WorkerSettings worker_settings(const std::filesystem::path& program) {
  WorkerSettings settings;
  settings.program = program;
  return settings;
}

int worker_job(const child::Words& words, child::Answers& send) {
  if (words.size() != 1 || words[0] != kJob) return child::kBadCallStatus;
  mallopt(M_MMAP_THRESHOLD, kKeptBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  return child::serve_requests(send, kMaxRequest, [&](char kind, const std::string& payload) {
    std::string_view rest(payload);
    auto take = [&rest](std::uint64_t n) {
      const std::string_view part = rest.substr(0, n);
      rest.remove_prefix(part.size());
      return part;
    };
    if (kind != 'J' || rest.size() < 8) return false;
    const std::uint64_t jobs = child::get_u64(take(8).data());
    for (std::uint64_t i = 0; i < jobs; ++i) {
      if (rest.size() < 9) return false;
      if (i > 0) child::next_job();
      const char job = rest[0];
      const std::uint64_t length = child::get_u64(take(9).data() + 1);
      if (length > rest.size()) return false;
      const std::string_view body = take(length);
      bool ended = false;
      if (job == 'F') {
        ended = !send_file(send, std::string(body));
      } else if (job == 'C' && body.size() >= 8 && child::get_u64(body.data()) <= body.size() - 8) {
        const std::uint64_t name_length = child::get_u64(body.data());
        ended = !send_member(send, body.substr(8, name_length), body.substr(8 + name_length));
      } else {
        return false;
      }
      if (ended) break;
    }
    return true;
  });
}

bool decoded_in_child(std::string_view name, std::string_view bytes) {
  return is_profile_member(name) && dataloft::detect_format(bytes) == dataloft::Format::Netcdf4;
}

ProfileWorker::ProfileWorker(WorkerSettings settings) : settings_(std::move(settings)) {}

ProfileWorker::~ProfileWorker() = default;

void ProfileWorker::queue_file(const std::string& path) {
  waiting_.push_back(Job{'F', sl_nexrad::text::path_text(path), path});
}

void ProfileWorker::queue_member(std::string label, std::string_view name, std::string_view bytes) {
  Job job{'C', std::move(label), {}};
  job.payload.reserve(8 + name.size() + bytes.size());
  child::put_u64(job.payload, name.size());
  job.payload += name;
  job.payload += bytes;
  waiting_.push_back(std::move(job));
}

Result<child::Child*> ProfileWorker::answering() {
  if (sent_.empty() && waiting_.empty()) return s3::fail("no job was queued for an answer");
  if (sent_.empty()) {
    if (!child_ || !child_->running()) {
      std::expected<child::Child, child::Failure> started =
          child::Child::start(settings_, {std::string(kJob)}, waiting_.front().label);
      if (!started) {
        waiting_.clear();
        return s3::fail(started.error());
      }
      child_.emplace(std::move(*started));
    }
    std::size_t size = 8;
    for (const Job& job : waiting_) size += 9 + job.payload.size();
    // One buffer for every request of the run: a request holds what was
    // queued since the last one, so its pages are faulted in once.
    std::string& request = request_;
    request.clear();
    request.reserve(size);
    child::put_u64(request, waiting_.size());
    for (const Job& job : waiting_) {
      request.push_back(job.kind);
      child::put_u64(request, job.payload.size());
      request += job.payload;
    }
    sent_ = std::move(waiting_);
    waiting_.clear();
    sent_.back().last = true;
    // A child that is gone shows it in its answer, read all the same.
    child_->request('J', request);
  }
  // The job's CPU time counts from when the parent waits for its answer.
  child_->begin(sent_.front().label);
  return &*child_;
}

void ProfileWorker::request_ended() {
  // The child answered nothing after the failure: those jobs wait again.
  for (auto job = sent_.rbegin(); job != sent_.rend(); ++job) {
    job->last = false;
    waiting_.push_front(std::move(*job));
  }
  sent_.clear();
}

s3::Error ProfileWorker::failed() {
  s3::Error error = s3::boxed_error(child_->fail());
  child_.reset();
  sent_.clear();
  waiting_.clear();
  return error;
}

Result<CdaacOutcome> ProfileWorker::member_failed() {
  child::Failure line = child_->fail();
  const bool counted = child_->file_at_fault();
  child_.reset();
  if (!counted) {
    sent_.clear();
    waiting_.clear();
    return s3::fail(std::move(line));
  }
  request_ended();
  return Unreadable{s3::boxed_error(std::move(line))};
}

Result<FileProfile> ProfileWorker::file_answer() {
  Result<child::Child*> started = answering();
  if (!started) return std::unexpected(started.error());
  child::Child& answer = **started;
  const Job job = std::move(sent_.front());
  sent_.pop_front();
  FileProfile read;
  std::optional<child::FrameHead> frame = answer.head();
  if (frame && frame->kind == 'D' && frame->length == kDigestHead) {
    char head[kDigestHead];
    if (!answer.exact(head, sizeof head)) return std::unexpected(failed());
    read.bytes = child::get_u64(head);
    read.sha256.assign(head + 8, 64);
    if (read.bytes > dataloft::kNetcdfFileCap || !s3::is_hex_sha256(read.sha256)) {
      return std::unexpected(failed());
    }
    frame = answer.head();
    if (frame && frame->kind == 'P') {
      if (!read_profile(answer, frame->length, read.profile) || (job.last && !answer.closing())) {
        return std::unexpected(failed());
      }
      return read;
    }
  }
  std::string message;
  if (!frame || frame->kind != 'E' || frame->length > kMaxText ||
      !answer.text(frame->length, message) || !answer.closing()) {
    return std::unexpected(failed());
  }
  request_ended();
  return s3::fail(std::move(message));
}

Result<CdaacOutcome> ProfileWorker::member_answer() {
  Result<child::Child*> started = answering();
  if (!started) return std::unexpected(started.error());
  child::Child& answer = **started;
  const Job job = std::move(sent_.front());
  sent_.pop_front();
  const std::optional<child::FrameHead> frame = answer.head();
  if (frame && frame->kind == 'P') {
    Profile profile;
    if (!read_profile(answer, frame->length, profile) || (job.last && !answer.closing())) {
      return member_failed();
    }
    return profile;
  }
  if (frame && frame->kind == 'N' && frame->length == 0) {
    if (job.last && !answer.closing()) return member_failed();
    return NotAProfile{};
  }
  std::string text;
  if (!frame || (frame->kind != 'B' && frame->kind != 'E') || frame->length > kMaxText ||
      !answer.text(frame->length, text)) {
    return member_failed();
  }
  if (frame->kind == 'B') {
    if (job.last && !answer.closing()) return member_failed();
    return BadFlag{std::move(text)};
  }
  // The reader refused the member: the outcome stands, the child retires
  // and the jobs after it go to a new one.
  if (!answer.closing()) return member_failed();
  request_ended();
  child_.reset();
  return Unreadable{s3::boxed_error(std::move(text))};
}

Result<FileProfile> ProfileWorker::read_file(const std::string& path) {
  queue_file(path);
  return file_answer();
}

Result<CdaacOutcome> ProfileWorker::read_member(std::string_view label, std::string_view name,
                                                std::string_view bytes) {
  if (!decoded_in_child(name, bytes)) return read_cdaac_profile(name, bytes);
  queue_member(std::string(label), name, bytes);
  return member_answer();
}

Result<void> ProfileWorker::finish() {
  if (!child_ || !child_->running()) return {};
  std::optional<child::Failure> bad = child_->finish();
  child_.reset();
  if (bad) return s3::fail(std::move(*bad));
  return {};
}

}  // namespace sl_gnssro
