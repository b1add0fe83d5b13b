/*
 * Hands files and tarball members to a child process for decoding and turns its framed answers
 * into profiles or errors. Queued jobs collect in waiting_; when an answer is wanted and sent_ is
 * empty, answering() sends them all as one request and moves them to sent_. Answers arrive in
 * queue order, so each answer method takes the front job. While sent_ holds jobs, child_ must hold
 * the process that received them, so code that resets child_ also empties sent_.
 */
#include "worker.hpp"

#include <bit>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "dataloft/limits.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"
#include "sl_obs/tar.hpp"
#include "sl_store/files.hpp"
#include "worker_wire.hpp"

namespace sl_gnssro {

namespace {

namespace child = sl_store::child;
namespace s3 = sl_nexrad::s3;
using wire::kDigestHead;
using wire::kMaxText;
using wire::kProfileHead;

// The frames of a profile after its 'P' head, checked before use: a
// station the CSV can take, a superrefraction height the reader could
// give, and five lists of exactly `levels` values.
bool read_profile(child::Child& from, std::uint64_t length, Profile& p) {
  // The lower bound comes first because the lengths are unsigned and the subtraction would wrap.
  // The fixed reads below reach byte 24, and the station name fills whatever follows kProfileHead.
  if (length < kProfileHead || length - kProfileHead > kMaxText) return false;
  std::string head;
  if (!from.text(length, head)) return false;
  p.time =
      s3::Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(child::get_u64(head.data()))));
  p.levels = child::get_u64(head.data() + 8);
  const char given = head[16];
  const double height = std::bit_cast<double>(child::get_u64(head.data() + 17));
  // The level count is limited before it is multiplied into byte lengths or used to fill the
  // lists.
  if (p.levels > dataloft::kMaxArrayElements || (given != 0 && given != 1)) return false;
  if (given == 1) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(height > 0 && height < 1e19)) return false;
    p.superrefraction_height_m = height;
  }
  p.station = head.substr(kProfileHead);
  if (sl_obs::table::safe_station_id(p.station) != p.station) return false;
  const std::optional<child::FrameHead> frame = from.head();
  const std::uint64_t list_bytes = p.levels * sizeof(double);
  // Three levels, for example, need 24 bytes per list and a frame of exactly 120.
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

bool decoded_in_child(std::string_view name) { return is_profile_member(name); }

ProfileWorker::ProfileWorker(WorkerSettings settings) : settings_(std::move(settings)) {}

ProfileWorker::~ProfileWorker() = default;

void ProfileWorker::queue_file(const std::string& path) {
  waiting_.push_back(Job{'F', sl_nexrad::text::path_text(path), path});
  start_early();
}

void ProfileWorker::queue_member(std::string label, std::string_view name, std::string_view bytes) {
  Job job{'C', std::move(label), {}};
  // The payload is the name's length in 8 bytes, the name, then the content, so the name can be
  // split off again. The bytes are copied, so the caller's buffer is not needed after this call.
  job.payload.reserve(8 + name.size() + bytes.size());
  child::put_u64(job.payload, name.size());
  job.payload += name;
  job.payload += bytes;
  waiting_.push_back(std::move(job));
  start_early();
}

// Starts the child as soon as a job is queued, so it can get ready while the caller prepares more
// jobs.
void ProfileWorker::start_early() {
  if (child_ && child_->running()) return;
  std::expected<child::Child, child::Failure> started =
      child::Child::start(settings_, {std::string(wire::kJob)}, waiting_.back().label);
  // A start that failed is made again, and reported, by the answer.
  if (started) child_.emplace(std::move(*started));
}

Result<child::Child*> ProfileWorker::answering() {
  if (sent_.empty() && waiting_.empty()) return s3::fail("no job was queued for an answer");
  // A new request goes out only when the last one is fully answered; jobs queued meanwhile wait
  // for the next.
  if (sent_.empty()) {
    if (!child_ || !child_->running()) {
      std::expected<child::Child, child::Failure> started =
          child::Child::start(settings_, {std::string(wire::kJob)}, waiting_.front().label);
      if (!started) {
        // A failed start drops the whole queue, so the error is reported once and not again for
        // each job.
        waiting_.clear();
        return s3::fail(started.error());
      }
      child_.emplace(std::move(*started));
    }
    // 8 bytes hold the job count, and each job adds 1 for its kind and 8 for its length: one job
    // with a 20-byte payload makes 37.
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
    // The answer methods expect the closing of the reply after this job.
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

// Ends the work after a broken exchange: the error is taken from the child before it is dropped,
// and the remaining jobs go with it.
s3::Error ProfileWorker::failed() {
  s3::Error error = s3::boxed_error(child_->fail());
  child_.reset();
  sent_.clear();
  waiting_.clear();
  return error;
}

Result<CdaacOutcome> ProfileWorker::member_failed() {
  child::Failure line = child_->fail();
  // Asked before the child is dropped. If the member is to blame, it becomes one unreadable
  // outcome and the jobs after it go to a new child; otherwise the whole run fails.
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

// A good answer is a 'D' frame with the file's size and 64 hex digits, then a 'P' frame with the
// profile. An 'E' frame with a message may stand in place of either.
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
      // Only the last job's answer is followed by the closing, so reading it earlier would consume
      // the next job's frames.
      if (!read_profile(answer, frame->length, read.profile) || (job.last && !answer.closing())) {
        return std::unexpected(failed());
      }
      return read;
    }
  }
  std::string message;
  // After an 'E' the closing is due whichever job failed, because the child stops answering that
  // request.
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
  // The length is checked against the limit before the text is read, so a false length cannot
  // demand a huge buffer.
  if (!frame || (frame->kind != 'B' && frame->kind != 'R' && frame->kind != 'E') ||
      frame->length > kMaxText || !answer.text(frame->length, text)) {
    return member_failed();
  }
  if (frame->kind == 'B' || frame->kind == 'R') {
    if (job.last && !answer.closing()) return member_failed();
    if (frame->kind == 'B') return BadFlag{std::move(text)};
    // Refused before the libraries saw it: the child keeps serving.
    return Unreadable{s3::boxed_error(std::move(text))};
  }
  // The reader refused the member: the outcome stands, the child retires
  // and the jobs after it go to a new one.
  if (!answer.closing()) return member_failed();
  request_ended();
  child_.reset();
  return Unreadable{s3::boxed_error(std::move(text))};
}

Result<FileProfile> ProfileWorker::read_file(const std::string& path) {
  // Answers come in queue order, so the result belongs to this path only if no earlier job is
  // still pending.
  queue_file(path);
  return file_answer();
}

Result<CdaacOutcome> ProfileWorker::read_member(std::string_view label, std::string_view name,
                                                std::string_view bytes) {
  // A name that is no profile is settled here without queueing anything or starting a child.
  if (!decoded_in_child(name)) return NotAProfile{};
  queue_member(std::string(label), name, bytes);
  return member_answer();
}

Result<void> ProfileWorker::finish() {
  if (!child_ || !child_->running()) return {};
  // A child can still report a failure when it ends, so the result must be checked even after
  // every answer was good.
  std::optional<child::Failure> bad = child_->finish();
  child_.reset();
  if (bad) return s3::fail(std::move(*bad));
  return {};
}

}  // namespace sl_gnssro
