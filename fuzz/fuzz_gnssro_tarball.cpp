// A CDAAC tarball through the table route. The fuzzer chooses the members
// (names in or out of the atmPrf family, folders, entry kinds, contents that
// are netCDF members built from fuzz-chosen fields or plain junk), whether
// the stream is gzip-compressed and where it may be cut short; the route
// must then count every member once: the members add up to the outcomes,
// the profiles read to those kept and those outside the window, and at most
// five unreadable members keep their message.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gnssro_members.hpp"
#include "scratch.hpp"
#include "table.hpp"

namespace fs = std::filesystem;

namespace {

using fuzz_scratch::check;

void octal(char* field, std::size_t width, std::uint64_t value) {
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value > 0; value /= 8) {
    digits[i] = static_cast<char>('0' + value % 8);
  }
  std::memcpy(field, digits.data(), width - 1);
}

// One ustar entry: its header block and its data padded to 512 bytes.
void append_entry(std::string& tar, const std::string& name, char kind, const std::string& data) {
  char block[512] = {};
  std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(block + 100, 8, 0644);
  octal(block + 108, 8, 0);
  octal(block + 116, 8, 0);
  octal(block + 124, 12, kind == '0' ? data.size() : 0);
  octal(block + 136, 12, 0);
  block[156] = kind;
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  octal(block + 148, 7, sum);
  tar.append(block, 512);
  if (kind != '0') return;
  tar += data;
  tar.append((512 - data.size() % 512) % 512, '\0');
}

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string member_name(FuzzedDataProvider& in) {
  static const char* const names[] = {
      "atmPrf_C2E1.2026.244.00.00.G05_0001.0001_nc", "2026/244/atmPrf_PAZ1.2026.244.12.30.R09_nc",
      "wetPrf_C2E1.2026.244.00.00.G05_0001.0001_nc", "atmPrf", "atmPrf_", "dir/"};
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) return in.ConsumeRandomLengthString(40);
  return names[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool compressed = in.ConsumeBool();
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  std::string tar;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = member_name(in);
    static const char kinds[] = {'0', '0', '0', '5', '2'};
    const char kind = kinds[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
    const std::string content =
        in.ConsumeBool() ? gnssro_fuzz::member_bytes(in) : in.ConsumeRandomLengthString(64);
    append_entry(tar, name, kind, content);
  }
  if (in.ConsumeBool()) tar.append(1024, '\0');
  std::string stream = compressed ? gzip(tar) : tar;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    stream.resize(in.ConsumeIntegralInRange<std::size_t>(0, stream.size()));
  }
  const fs::path path = fuzz_scratch::scratch_dir("tarball") / (compressed ? "day.tar.gz" : "day.tar");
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
