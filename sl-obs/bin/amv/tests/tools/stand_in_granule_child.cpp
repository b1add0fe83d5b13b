// A stand-in granule child for the tests of sl_amv's GranuleWorker. It
// reads no file: it answers each granule request as the folder above the
// granule's name says, with a sound answer or with one that breaks the
// answer's rules in a single place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sl_sat/dmw.hpp"
#include "sl_store/child.hpp"

namespace child = sl_store::child;
using sl_sat::dmw::DmwVector;

namespace {

DmwVector good_vector() {
  return DmwVector{10, 20, 500, 5, 90, 30, *sl_sat::dmw::j2000_to_utc(757425600)};
}

// The counts frame: the nine counts, then the DQF values and their counts.
std::string counts(std::vector<std::uint64_t> head,
                   std::vector<std::pair<std::int64_t, std::uint64_t>> flags) {
  std::string out;
  for (std::uint64_t v : head) child::put_u64(out, v);
  for (const auto& [flag, count] : flags) {
    child::put_u64(out, static_cast<std::uint64_t>(flag));
    child::put_u64(out, count);
  }
  return out;
}

// One vector kept of two, the other flagged 2.
const std::string kSoundCounts = counts({2, 1, 0, 0, 0, 0, 0, 1, 0}, {{0, 1}, {2, 1}});

void answer(child::Answers& send, const std::string& how) {
  if (how == "message") return send.frame('E', "a message of the child's own");
  if (how == "unknown-frame") return send.frame('?', "what is this");
  std::string opening;
  child::put_u64(opening, 12161);
  opening += std::string(64, how == "upper-digest" ? 'A' : 'a');
  send.frame('O', opening);
  std::vector<DmwVector> kept = {good_vector()};
  if (how == "latitude-91") kept[0].lat = 91;
  if (how == "infinite-zenith")
    kept[0].local_zenith_angle = std::numeric_limits<double>::infinity();
  if (how == "time-before-2000")
    kept[0].time = *sl_sat::dmw::j2000_to_utc(0) - std::chrono::seconds(1);
  if (how == "batch-too-long") kept.resize((1 << 16) + 1, good_vector());
  send.values<DmwVector>('V', kept);
  if (how == "counts-miss-a-vector") {
    return send.frame('C', counts({2, 1, 0, 0, 0, 0, 0, 0, 0}, {{0, 1}, {2, 1}}));
  }
  if (how == "flags-out-of-order") {
    return send.frame('C', counts({2, 1, 0, 0, 0, 0, 0, 1, 0}, {{2, 1}, {0, 1}}));
  }
  if (how == "flags-do-not-add-up") {
    return send.frame('C', counts({3, 1, 0, 0, 0, 0, 0, 1, 0}, {{0, 1}, {2, 1}}));
  }
  if (how == "empty-with-vectors") {
    return send.frame('C', counts({2, 1, 0, 0, 0, 0, 0, 1, 1}, {{0, 1}, {2, 1}}));
  }
  send.frame('C', kSoundCounts);
  if (how == "more-than-the-answer") send.frame('X', "extra");
}

}  // namespace

int main(int argc, char** argv) {
  if (!child::is_child_call(argc, argv)) return 2;
  return child::serve(argc, argv, [](const child::Words&, child::Answers& send) {
    return child::serve_requests(send, 1 << 20, [&](char kind, const std::string& payload) {
      if (kind != 'G') return false;
      answer(send, std::filesystem::path(payload).parent_path().filename().string());
      return true;
    });
  });
}
