#include "sl_atms/worker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "sl_atms/inventory.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_atms {

namespace {

namespace child = sl_store::child;

// The jobs of a child (the reader, worker_child.cpp), by their first word:
//   inventory FILE TOOL REV   one inventory; the child then ends
//   decode MAX_ELEMENTS       pairs from the request socket until it closes
// A decode request is
//   'P' (u64 SDR path length, SDR path, GEO path)  decode this pair next
// and every answer is made of frames:
//   'S' (1 byte: 0 SDR, 1 GEO)  the file the child works on from now on
//   'E' (text)                  the job failed with this message
//   'J' (text)                  the inventory record as pretty JSON
//   'G' (152 bytes)             scans, SDR and GEO user block (u64 each),
//                               SDR and GEO digest (64 bytes each)
//   'A' (values)                after 'G': the factors (f32)
//   'M' (empty)                 after 'A': the large arrays' memory file
//                               comes over the request socket
//   'Z' (empty)                 the answer is complete
constexpr std::uint64_t kMaxMessage = 1 << 20;
constexpr std::uint64_t kMaxInventoryText = std::uint64_t{1} << 30;
constexpr std::size_t kGranuleHeader = 3 * 8 + 2 * 64;

// A decoding child faults in some 20 MiB of fresh heap for its first pair
// and reuses it for the next; in 2 MiB pages that is a few dozen faults
// instead of thousands. Measured: 16 pairs of 768 scans on 4 cores, median
// of 10 runs, 1.57 s with huge pages against 3.1 s without.
WorkerSettings with_huge_pages(WorkerSettings settings) {
  settings.huge_pages = true;
  return settings;
}

// ---- the parent's side ----

bool is_digest(std::string_view text) { return sl_nexrad::s3::is_hex_sha256(text); }

// The arrays' memory file, mapped once it holds exactly the arrays of
// `beams` beams; false when anything is amiss. Each array starts aligned to
// its values: beams is a multiple of 96, so every array's bytes are a
// multiple of 8.
bool receive_arrays(child::Child& from, std::uint64_t beams, GranuleArrays& arrays) {
  std::uint64_t bytes = 0;
  for (const GranuleField& field : kGranuleFields)
    bytes += beams * field.per_beam * value_bytes(field);
  std::optional<child::Mapping> mapping = from.memory(bytes);
  if (!mapping) return false;
  arrays.mapping = mapping->keep;
  const char* at = static_cast<const char*>(mapping->data);
  for (std::size_t f = 0; f < kGranuleFieldCount; ++f) {
    const GranuleField& field = kGranuleFields[f];
    const std::uint64_t size = beams * field.per_beam * value_bytes(field);
    arrays.bytes[f] = at == nullptr ? std::string_view() : std::string_view(at, size);
    if (at != nullptr) at += size;
  }
  return true;
}

// The granule frames after 'G', checked against the shapes the header
// states before anything is allocated or mapped. False when malformed.
bool read_granule(child::Child& answer, std::uint64_t length, std::uint64_t max_elements,
                  ReceivedGranule& received) {
  Granule& g = received.granule;
  if (length != kGranuleHeader) return false;
  char head[kGranuleHeader];
  if (!answer.exact(head, sizeof head)) return false;
  g.scans = child::get_u64(head);
  g.sdr_user_block = child::get_u64(head + 8);
  g.geo_user_block = child::get_u64(head + 16);
  g.sdr_sha256.assign(head + 24, 64);
  g.geo_sha256.assign(head + 88, 64);
  if (!is_digest(g.sdr_sha256) || !is_digest(g.geo_sha256)) return false;
  if (g.scans > max_elements / (kBeams * kChannels)) return false;
  const std::uint64_t beams = g.scans * kBeams;

  std::optional<child::FrameHead> frame = answer.head();
  if (!frame || frame->kind != 'A' || !answer.values(frame->length, max_elements, g.factors)) {
    return false;
  }
  const std::uint64_t v = g.factors.size();
  if (v < 2 || v % 2 != 0 || g.scans % (v / 2) != 0) return false;
  frame = answer.head();
  if (!frame || frame->kind != 'M' || frame->length != 0) return false;
  return receive_arrays(answer, beams, received.arrays);
}

}  // namespace

Result<std::string> contained_inventory(const WorkerSettings& worker, std::string_view file,
                                        const ToolStamp& stamp) {
  std::expected<child::Child, child::Failure> started =
      child::Child::start(with_huge_pages(worker),
                          {"inventory", std::string(file), stamp.tool, stamp.source_rev}, file);
  if (!started) return fail(started.error());
  child::Child& answer = *started;
  answer.begin(file);
  std::optional<std::string> message;
  std::string text;
  bool complete = false;
  if (std::optional<child::FrameHead> frame = answer.head()) {
    if (frame->kind == 'E' && frame->length <= kMaxMessage) {
      complete = answer.text(frame->length, text) && answer.closing();
      message = std::move(text);
    } else if (frame->kind == 'J' && frame->length <= kMaxInventoryText) {
      complete = answer.text(frame->length, text) && answer.closing();
    }
  }
  // The record must be one JSON value that opens as an inventory record does.
  const std::string opening = "{\n  \"schema\": \"" + std::string(kInventorySchema) + "\",";
  if (complete && !message) complete = text.starts_with(opening) && nlohmann::json::accept(text);
  if (!complete) return fail(answer.fail());
  if (std::optional<child::Failure> bad = answer.finish()) return fail(*bad);
  if (message) return fail(*message);
  return text;
}

GranuleWorker::GranuleWorker(WorkerSettings worker, std::uint64_t max_elements)
    : worker_(with_huge_pages(std::move(worker))), max_elements_(max_elements) {}

GranuleWorker::~GranuleWorker() = default;

Result<ReceivedGranule> GranuleWorker::decode(std::string_view sdr_path,
                                              std::string_view geo_path) {
  if (!child_ || !child_->running()) {
    std::expected<child::Child, child::Failure> started =
        child::Child::start(worker_, {"decode", std::to_string(max_elements_)}, sdr_path);
    if (!started) return fail(started.error());
    child_.emplace(std::move(*started));
  }
  child::Child& answer = *child_;
  answer.begin(sdr_path);
  std::string request;
  child::put_u64(request, sdr_path.size());
  request += sdr_path;
  request += geo_path;
  // A child that is gone shows it in its answer, read all the same.
  answer.request('P', request);

  std::optional<std::string> message;
  ReceivedGranule received;
  bool complete = false;
  for (;;) {
    std::optional<child::FrameHead> frame = answer.head();
    if (!frame) break;
    if (frame->kind == 'S') {
      unsigned char file = 2;
      if (frame->length != 1 || !answer.exact(&file, 1) || file > 1) break;
      answer.working_on(file == 0 ? sdr_path : geo_path);
      continue;
    }
    if (frame->kind == 'E' && frame->length <= kMaxMessage) {
      std::string text;
      complete = answer.text(frame->length, text) && answer.closing();
      message = std::move(text);
    } else if (frame->kind == 'G') {
      complete = read_granule(answer, frame->length, max_elements_, received) && answer.closing();
    }
    break;
  }
  if (!complete) return fail(answer.fail());
  if (message) {
    // The child's own message, unless the child then ends badly.
    if (Result<void> ended = finish(); !ended) return std::unexpected(ended.error());
    return fail(*message);
  }
  received.granule.sdr_path = std::string(sdr_path);
  received.granule.geo_path = std::string(geo_path);
  received.granule.spacecraft = spacecraft_of(sdr_path);
  return received;
}

Result<void> GranuleWorker::finish() {
  if (!child_ || !child_->running()) return {};
  std::optional<child::Failure> bad = child_->finish();
  child_.reset();
  if (bad) return fail(*bad);
  return {};
}

Result<Granule> contained_granule(const WorkerSettings& worker, std::string_view sdr_path,
                                  std::string_view geo_path, std::uint64_t max_elements) {
  GranuleWorker child(worker, max_elements);
  Result<ReceivedGranule> received = child.decode(sdr_path, geo_path);
  if (!received) return std::unexpected(received.error());
  if (Result<void> ended = child.finish(); !ended) return std::unexpected(ended.error());
  Granule granule = std::move(received->granule);
  for (std::size_t f = 0; f < kGranuleFieldCount; ++f) {
    const GranuleField& field = kGranuleFields[f];
    const std::string_view bytes = received->arrays.bytes[f];
    if (bytes.empty()) continue;
    if (field.f64) {
      std::vector<double>& values = granule.*field.f64;
      values.resize(bytes.size() / sizeof(double));
      std::memcpy(values.data(), bytes.data(), bytes.size());
    } else {
      std::vector<float>& values = granule.*field.f32;
      values.resize(bytes.size() / sizeof(float));
      std::memcpy(values.data(), bytes.data(), bytes.size());
    }
  }
  return granule;
}

}  // namespace sl_atms
