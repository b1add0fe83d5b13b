// A CDAAC tarball through the table route, as the raw bytes of the file
// (gzip-compressed when they start with the gzip magic, like a ".tar.gz"
// from the cache, else a plain tar stream): every member goes through the
// tar reader, then the classic header check and the netCDF reader (a stream
// that shows the HDF5 signature is left out, see scratch.hpp). The
// route must count every member once: the members add up to the outcomes,
// the profiles read to those kept and those outside the window, and at most
// five unreadable members keep their message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "scratch.hpp"
#include "table.hpp"

namespace fs = std::filesystem;

namespace {

using fuzz_scratch::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  if (fuzz_scratch::carries_hdf5_signature(stream)) return 0;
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
  sl_obs::table::TableWriter writer;
  auto entry = sl_gnssro::convert_tarball(path.string(), window, {}, counters, writer, {});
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
  check(entry->rows == writer.rows.size());
  check(entry->first_time.has_value() == (entry->profiles_read > 0));
  return 0;
}
