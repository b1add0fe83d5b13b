#include "granule_worker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "granule_wire.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/files.hpp"

namespace sl_amv {

namespace {

namespace child = sl_store::child;
namespace s3 = sl_nexrad::s3;
namespace fs = std::filesystem;
using sl_sat::dmw::DmwCounts;
using sl_sat::dmw::DmwVector;

constexpr std::uint64_t kMaxMessage = 1 << 20;
constexpr std::size_t kOpeningBytes = 8 + 64;
constexpr std::size_t kCountsHead = 9 * 8;
constexpr std::size_t kFlagBytes = 2 * 8;
// Each DQF value counts one vector at least.
constexpr std::uint64_t kMaxCounts = kCountsHead + kFlagBytes * dataloft::kMaxDimensionLength;
using wire::kBatch;

// Whether the reader's screening could have kept the vector: anything else
// in an answer shows a child whose state went wrong.
bool keepable(const DmwVector& v) {
  static const sl_sat::dmw::Instant first = *sl_sat::dmw::j2000_to_utc(0);
  static const sl_sat::dmw::Instant past_last =
      *sl_sat::dmw::j2000_to_utc(4e9) + std::chrono::seconds(1);
  return std::isfinite(v.lat) && std::fabs(v.lat) <= 90 && std::isfinite(v.lon) &&
         std::isfinite(v.pressure) && v.pressure > 0 && std::isfinite(v.wind_speed) &&
         v.wind_speed >= 0 && std::isfinite(v.wind_direction) &&
         !std::isinf(v.local_zenith_angle) && v.time >= first && v.time < past_last;
}

// The counts of a 'C' payload, when they add up as a reader's counts always
// do and `kept` vectors came before them.
std::optional<DmwCounts> read_counts(std::string_view p, std::uint64_t kept) {
  if (p.size() < kCountsHead || (p.size() - kCountsHead) % kFlagBytes != 0) return std::nullopt;
  std::array<std::uint64_t, 9> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = child::get_u64(p.data() + 8 * i);
  DmwCounts c;
  c.vectors_in_file = v[0];
  const std::uint64_t n = v[0];
  if (n > dataloft::kMaxDimensionLength || v[8] > 1) return std::nullopt;
  // Every count is at most n, so none of the sums below can overflow.
  if (std::any_of(v.begin() + 1, v.end() - 1, [&](std::uint64_t x) { return x > n; })) {
    return std::nullopt;
  }
  c.dqf_good = v[1];
  c.dqf_fill = v[2];
  c.fill_position = v[3];
  c.fill_pressure = v[4];
  c.fill_wind = v[5];
  c.fill_time = v[6];
  c.vectors_good = v[7];
  c.empty = v[8] == 1;
  std::uint64_t flagged = 0;
  for (std::size_t at = kCountsHead; at < p.size(); at += kFlagBytes) {
    const auto flag = static_cast<std::int64_t>(child::get_u64(p.data() + at));
    const std::uint64_t count = child::get_u64(p.data() + at + 8);
    const bool ascending = c.dqf_by_value.empty() || c.dqf_by_value.rbegin()->first < flag;
    if (count == 0 || count > n - flagged || !ascending) return std::nullopt;
    flagged += count;
    c.dqf_by_value.emplace_hint(c.dqf_by_value.end(), flag, count);
  }
  const auto zero = c.dqf_by_value.find(0);
  const std::uint64_t good = zero == c.dqf_by_value.end() ? 0 : zero->second;
  const bool sound = c.dqf_fill + flagged == n && c.dqf_good == good &&
                     c.dqf_good == c.fill_position + c.fill_pressure + c.fill_wind + c.fill_time +
                                       c.vectors_good &&
                     c.vectors_good == kept && (!c.empty || n == 0);
  if (!sound) return std::nullopt;
  return c;
}

}  // namespace

child::Settings granule_worker(fs::path program) {
  child::Settings settings;
  settings.program = std::move(program);
  settings.address_space = kGranuleAddressSpace;
  settings.growth_per_byte = kGranuleGrowthPerByte;
  // A child faults in tens of MiB of fresh heap for its first granule (the
  // bytes, the readers' copies, the slabs); in 2 MiB pages that is a few
  // dozen faults instead of thousands. Measured: the four granules of
  // bench_amv read in a fresh child, median of 9 runs, 0.61 s with huge
  // pages against 1.21 s without.
  settings.huge_pages = true;
  return settings;
}

GranuleWorker::GranuleWorker(child::Settings settings, std::span<const fs::path> paths)
    : settings_(std::move(settings)), paths_(paths) {
  if (paths_.empty()) phase_ = Phase::kDone;
}

ReadStep GranuleWorker::next() {
  if (phase_ == Phase::kOpening) return opening();
  if (phase_ == Phase::kVectors) return vectors_or_counts();
  return s3::Result<DmwCounts>(s3::fail("no granule left to read"));
}

s3::Result<GranuleOpening> GranuleWorker::opening() {
  const fs::path& path = paths_[at_];
  label_ = sl_nexrad::text::path_text(path);
  if (!child_ || !child_->running()) {
    auto started = child::Child::start(settings_, {std::string(wire::kJob)}, label_);
    if (!started) {
      phase_ = Phase::kFailed;
      return s3::fail(started.error());
    }
    child_.emplace(std::move(*started));
  }
  child_->begin(label_);
  // A child that is gone shows it in its answer, read all the same.
  child_->request('G', path.native());
  const std::optional<child::FrameHead> frame = child_->head();
  if (frame && frame->kind == 'E') return std::unexpected(message(frame->length));
  char head[kOpeningBytes];
  if (!frame || frame->kind != 'O' || frame->length != kOpeningBytes ||
      !child_->exact(head, sizeof head)) {
    return std::unexpected(broken());
  }
  GranuleOpening opened{child::get_u64(head), std::string(head + 8, 64), {}};
  if (opened.size > dataloft::kNetcdfFileCap || !s3::is_hex_sha256(opened.sha256)) {
    return std::unexpected(broken());
  }
  // The child checked the name before it opened the bytes; parsed here
  // again, it gives the same.
  auto name = sl_sat::dmw::read_dmw_name(path);
  if (!name) {
    phase_ = Phase::kFailed;
    return std::unexpected(name.error());
  }
  opened.name = std::move(*name);
  phase_ = Phase::kVectors;
  vectors_ = 0;
  return opened;
}

ReadStep GranuleWorker::vectors_or_counts() {
  using Counts = s3::Result<DmwCounts>;
  const std::optional<child::FrameHead> frame = child_->head();
  if (frame && frame->kind == 'E') return Counts(std::unexpected(message(frame->length)));
  if (frame && frame->kind == 'V') {
    std::vector<DmwVector> kept;
    // Room for a batch (3.5 MiB at most) is taken at once, not grown (and
    // moved) as the vectors arrive. Measured: the 25,000,000-vector granule
    // of table_bench.sh, median of 7 runs, 10.9 s of CPU against 14.7 s.
    if (frame->length <= kBatch * sizeof(DmwVector)) {
      kept.reserve(static_cast<std::size_t>(frame->length / sizeof(DmwVector)));
    }
    const bool sound = frame->length > 0 && child_->values(frame->length, kBatch, kept) &&
                       std::all_of(kept.begin(), kept.end(), keepable) &&
                       kept.size() <= dataloft::kMaxDimensionLength - vectors_;
    if (!sound) return Counts(std::unexpected(broken()));
    vectors_ += kept.size();
    return kept;
  }
  std::string payload;
  std::optional<DmwCounts> counts;
  if (frame && frame->kind == 'C' && frame->length <= kMaxCounts &&
      child_->text(frame->length, payload)) {
    counts = read_counts(payload, vectors_);
  }
  if (!counts || !child_->closing()) return Counts(std::unexpected(broken()));
  ++at_;
  phase_ = at_ == paths_.size() ? Phase::kDone : Phase::kOpening;
  return Counts(std::move(*counts));
}

s3::Error GranuleWorker::broken() {
  phase_ = Phase::kFailed;
  s3::Error failure = s3::boxed_error(child_->fail());
  child_.reset();
  return failure;
}

s3::Error GranuleWorker::message(std::uint64_t length) {
  std::string text;
  if (length > kMaxMessage || !child_->text(length, text) || !child_->closing()) return broken();
  phase_ = Phase::kFailed;
  std::optional<child::Failure> bad = child_->finish();
  child_.reset();
  return s3::boxed_error(bad ? std::move(*bad) : std::move(text));
}

s3::Result<void> GranuleWorker::finish() {
  if (!child_ || !child_->running()) return {};
  std::optional<child::Failure> bad = child_->finish();
  child_.reset();
  if (bad) return s3::fail(std::move(*bad));
  return {};
}

}  // namespace sl_amv
