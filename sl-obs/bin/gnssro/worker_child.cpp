// The contained reader's side of ProfileWorker: the netCDF and HDF5 reading
// of L2a files and tarball members, linked only into sl_gnssro_reader (and
// the tests), so that sl_gnssro itself never maps those libraries.

#include <malloc.h>

#include <bit>
#include <filesystem>
#include <vector>

#include "dataloft/file.hpp"
#include "dataloft/limits.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "worker.hpp"
#include "worker_wire.hpp"

namespace sl_gnssro {

namespace {

namespace child = sl_store::child;
namespace s3 = sl_nexrad::s3;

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
    // Refused by the reader's own checks (a truncated classic header, no
    // format at all), the libraries never saw the bytes: the child is as
    // sound as before and goes on with the request.
    if (dataloft::File::refused_before_the_libraries(bytes)) {
      send.frame('R', u->error.message);
      return true;
    }
    send.frame('E', u->error.message);
    return false;
  } else {
    send_profile(send, std::get<Profile>(outcome));
  }
  return true;
}

}  // namespace

int worker_job(const child::Words& words, child::Answers& send) {
  if (words.size() != 1 || words[0] != wire::kJob) return child::kBadCallStatus;
  mallopt(M_MMAP_THRESHOLD, kKeptBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  return child::serve_requests(send, wire::kMaxRequest, [&](char kind, const std::string& payload) {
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

}  // namespace sl_gnssro
