// The contained reader's side of GranuleWorker: the netCDF and HDF5 reading
// of granules, linked only into sl_amv_reader (and the tests), so that
// sl_amv itself never maps those libraries.

#include <algorithm>
#include <filesystem>

#include "dataloft/file.hpp"
#include "dataloft/variable.hpp"
#include "granule_wire.hpp"
#include "granule_worker.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_amv {

namespace {

namespace child = sl_store::child;
namespace s3 = sl_nexrad::s3;
namespace fs = std::filesystem;
using sl_sat::dmw::DmwCounts;
using sl_sat::dmw::DmwVector;
using wire::kBatch;

void send_vectors(child::Answers& send, std::span<const DmwVector> kept) {
  while (!kept.empty()) {
    const std::size_t n = std::min(kept.size(), kBatch);
    send.values('V', kept.first(n));
    kept = kept.subspan(n);
  }
}

std::string counts_payload(const DmwCounts& c) {
  std::string out;
  for (const std::uint64_t v :
       {c.vectors_in_file, c.dqf_good, c.dqf_fill, c.fill_position, c.fill_pressure, c.fill_wind,
        c.fill_time, c.vectors_good, std::uint64_t{c.empty}}) {
    child::put_u64(out, v);
  }
  for (const auto& [flag, count] : c.dqf_by_value) {
    child::put_u64(out, static_cast<std::uint64_t>(flag));
    child::put_u64(out, count);
  }
  return out;
}

// Opens the bytes as an open by path would and scans them, the kept
// vectors going out as they come. The bytes are let go once opened: the
// readers hold copies of their own. The reader's own messages begin with
// the file; a library's error gets it in front.
s3::Result<DmwCounts> scan_bytes(std::string& bytes, const std::string& label,
                                 child::Answers& send) {
  auto file = dataloft::File::from_bytes(bytes, dataloft::path_reader_options());
  std::string().swap(bytes);
  if (!file) return s3::fail(label + ": " + file.error().message());
  // What the granule holds, by its checked vector count: eight values of
  // each vector, read as doubles slab by slab.
  if (std::optional<dataloft::Dimension> measures = file->dimension("nMeasures")) {
    sl_store::child::stated(measures->len * 8 * sizeof(double));
  }
  auto counts = sl_sat::dmw::scan_dmw_content(
      *file, label, [&](std::span<const DmwVector> kept) { send_vectors(send, kept); });
  if (!counts && !counts.error().message.starts_with(label + ": ")) {
    return s3::fail(label + ": " + counts.error().message);
  }
  return counts;
}

// One granule: read once, its digest taken from those bytes, its name
// checked, then the same bytes opened and scanned.
void send_granule(child::Answers& send, const fs::path& path) {
  const std::string label = sl_nexrad::text::path_text(path);
  auto bytes = child::read_input(path, dataloft::kNetcdfFileCap);
  if (!bytes) return send.frame('E', "cannot read " + bytes.error().message(label));
  std::string opening;
  child::put_u64(opening, bytes->size());
  opening += s3::hex_sha256(*bytes);
  if (auto name = sl_sat::dmw::read_dmw_name(path); !name) {
    return send.frame('E', name.error().message);
  }
  send.frame('O', opening);
  auto counts = scan_bytes(*bytes, label, send);
  if (!counts) return send.frame('E', counts.error().message);
  send.frame('C', counts_payload(*counts));
}

}  // namespace

int granule_job(const child::Words& words, child::Answers& answers) {
  if (words.size() != 1 || words[0] != wire::kJob) return child::kBadCallStatus;
  return child::serve_requests(answers, wire::kMaxRequest,
                               [&](char kind, const std::string& payload) {
                                 if (kind != 'G') return false;
                                 send_granule(answers, fs::path(payload));
                                 return true;
                               });
}

}  // namespace sl_amv
