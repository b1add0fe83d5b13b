// The worker's child side: the HDF5 reading that runs in the contained
// reader (sl_atms_reader), never in sl_atms itself. The jobs and the frames
// of their answers are described in worker.cpp, the parent's side.

#include <malloc.h>

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "sl_atms/inventory.hpp"
#include "sl_atms/worker.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_atms {

namespace {

namespace child = sl_store::child;

constexpr std::uint64_t kMaxRequest = 1 << 20;
constexpr int kKeptArrayBytes = 32 << 20;  // the most glibc takes from the heap
constexpr int kKeptHeapBytes = 1 << 30;

template <class T>
std::string_view raw(const std::vector<T>& list) {
  return {reinterpret_cast<const char*>(list.data()), list.size() * sizeof(T)};
}

void send_inventory(child::Answers& send, const std::string& file, const ToolStamp& stamp) {
  Result<Inventory> record = inventory(file, stamp);
  if (!record) return send.frame('E', record.error().message);
  std::string text;
  try {
    text = pretty(record->to_json());
  } catch (const nlohmann::json::exception& e) {
    return send.frame('E', e.what());
  }
  send.frame('J', text);
}

// The seven large arrays, in the order of GranuleArrays, go into one sealed
// memory file: the parent maps the pages the child wrote instead of copying
// every value through the pipe into fresh memory.
void send_granule(child::Answers& send, const std::string& sdr, const std::string& geo,
                  std::uint64_t max_elements) {
  Result<Granule> g = decode_granule(sdr, geo, max_elements, [&](std::size_t file) {
    send.frame('S', std::string_view(file == 0 ? "\0" : "\1", 1));
  });
  if (!g) return send.frame('E', g.error().message);
  std::string head;
  child::put_u64(head, g->scans);
  child::put_u64(head, g->sdr_user_block);
  child::put_u64(head, g->geo_user_block);
  head += g->sdr_sha256;
  head += g->geo_sha256;
  send.frame('G', head);
  send.frame('A', raw(g->factors));
  std::array<std::string_view, kGranuleFieldCount> parts;
  for (std::size_t f = 0; f < kGranuleFieldCount; ++f)
    parts[f] = field_bytes(*g, kGranuleFields[f]);
  send.memory(parts);
}

// The decoding child's loop: one pair per request. Pair after pair needs
// arrays of much the same sizes: freed memory stays in the heap (no mapping
// of its own per large array, no trimming), so the next pair reuses pages
// already faulted in instead of clearing new ones. What is kept is bounded
// by the largest pair, within the address limit.
int serve_granules(child::Answers& send, std::uint64_t max_elements) {
  mallopt(M_MMAP_THRESHOLD, kKeptArrayBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  return child::serve_requests(send, kMaxRequest, [&](char kind, const std::string& payload) {
    if (kind != 'P' || payload.size() < 8) return false;
    const std::uint64_t sdr_length = child::get_u64(payload.data());
    if (sdr_length > payload.size() - 8) return false;
    send_granule(send, payload.substr(8, sdr_length), payload.substr(8 + sdr_length), max_elements);
    return true;
  });
}

int job(const child::Words& args, child::Answers& send) {
  if (args.size() == 4 && args[0] == "inventory") {
    send_inventory(send, args[1], ToolStamp{args[2], args[3]});
    send.frame('Z', {});
    return 0;
  }
  if (args.size() != 2 || args[0] != "decode") return child::kBadCallStatus;
  const std::expected<std::uint64_t, std::string> cap = sl_nexrad::text::parse_u64(args[1]);
  if (!cap) return child::kBadCallStatus;
  return serve_granules(send, *cap);
}

}  // namespace

bool is_worker_call(int argc, char** argv) { return child::is_child_call(argc, argv); }

int worker_main(int argc, char** argv) { return child::serve(argc, argv, job); }

}  // namespace sl_atms
