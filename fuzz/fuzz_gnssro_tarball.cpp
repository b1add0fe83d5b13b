// A CDAAC tarball through the table route, as the raw bytes of the file
// (gzip-compressed when they start with the gzip magic, like a ".tar.gz"
// from the cache, else a plain tar stream): every member goes through the
// tar reader, then, for a profile candidate, to a child of this binary (the
// reading linked in, as in sl_gnssro_reader), where a classic one passes the
// classic header check before the netCDF reader. The route must count every member
// once: the members add up to the outcomes, the profiles read to those kept
// and those outside the window, and at most five unreadable members keep
// their message; a member whose child libhdf5 crashes or stops is one
// unreadable member, and every failure of the route names the tarball.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "contained.hpp"
#include "gnssro/table.hpp"
#include "gnssro/worker.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_contained::serve_if_child(*argc, *argv, sl_gnssro::worker_job);
  return 0;
}

namespace {

using fuzz_scratch::check;

// A child that loops is ended well inside libFuzzer's own time-out.
sl_gnssro::WorkerSettings worker_settings() {
  sl_gnssro::WorkerSettings settings = sl_gnssro::worker_settings("/proc/self/exe");
  settings.time_limit = std::chrono::seconds(5);
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const bool compressed = stream.starts_with("\x1f\x8b");
  const fs::path path =
      fuzz_scratch::scratch_dir("tarball") / (compressed ? "day.tar.gz" : "day.tar");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  }
  sl_gnssro::Window window;
  window.start = *sl_nexrad::s3::civil_utc(2026, 9, 1);
  window.end = *sl_nexrad::s3::civil_utc(2026, 9, 1, 23, 59, 59);
  sl_gnssro::Counters counters;
  sl_obs::table::CollectingSink sink;
  // A worker of this input's own, as each table run has: a stream that
  // fails midway leaves no queued member behind for the next input.
  sl_gnssro::ProfileWorker worker(worker_settings());
  auto entry = sl_gnssro::convert_tarball(path.string(), window, {}, counters, sink, {}, worker);
  if (!entry) {
    check(entry.error().message.starts_with(path.string() + ": "));
    return 0;
  }
  check(entry->members == counters.tarball_members);
  check(entry->members == counters.members_not_profiles + entry->profiles_bad_flag +
                              entry->profiles_unreadable + entry->profiles_read);
  check(entry->profiles_read == entry->profiles_kept + entry->profiles_outside_window);
  check(entry->unreadable_examples.size() ==
        std::min<std::uint64_t>(entry->profiles_unreadable, sl_gnssro::kMaxUnreadableExamples));
  check(entry->rows == sink.rows.size());
  check(entry->first_time.has_value() == (entry->profiles_read > 0));
  return 0;
}
