#include "sl_atms/thin.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "sl_atms/staging.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_store/files.hpp"

namespace sl_atms {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr std::uint64_t kBeamValues = kBeams * kChannels;

// Asks for 2 MiB pages over the whole pages of a block of at least 2 MiB
// that nothing has touched yet; the hint changes no byte, and where such
// pages cannot be had it fails and is ignored. Given to the input arrays,
// the output columns and the cell slots, it took the thinning of the
// 3,072-scan bench input from 3.36 s to 1.33 s (medians of nine runs on a
// virtual machine with all eight cores busy, where the first touch of a
// 4 KiB page is dear).
void ask_large_pages(void* block, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  if (size < (std::size_t{2} << 20)) return;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (start + size) & ~(kPage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The whole file, read with the checks and cap of sl_store's whole-file
// read, into room taken up front for the size the file states (at most the
// cap, and one byte more, which shows the end in the same pass), so that
// the room gets its page hint before the bytes land in it. A file that
// yields more than it stated doubles the room.
std::expected<std::string, sl_store::files::ReadError> read_whole(const std::string& path,
                                                                  std::uint64_t cap) {
  std::expected<sl_store::files::FileReader, sl_store::files::ReadError> reader =
      sl_store::files::FileReader::open(path, cap);
  if (!reader) return std::unexpected(reader.error());
  std::size_t room = static_cast<std::size_t>(std::min(reader->stated_size(), cap)) + 1;
  std::string bytes;
  bytes.reserve(room);
  ask_large_pages(bytes.data(), room);
  while (true) {
    std::expected<std::size_t, sl_store::files::ReadError> got =
        reader->append_to(bytes, room - bytes.size());
    if (!got) return std::unexpected(got.error());
    if (bytes.size() < room) return bytes;
    room = std::max(2 * room, bytes.size() + 65536);
  }
}

// The bytes of a whole flat array file that must hold exactly `count`
// values of `width` bytes.
Result<std::string> read_flat_bytes(const std::string& path, std::uint64_t count,
                                    std::uint64_t width, const char* kind) {
  // The file may hold no more than its shape asks for (count was bounded
  // by the record's scan count, so the product cannot overflow).
  const std::uint64_t want = count * width;
  auto wrong_size = [&](std::uint64_t size) {
    return fail(path + ": " + std::to_string(size) + " bytes, expected " + std::to_string(count) +
                " " + kind + " values");
  };
  std::expected<std::string, sl_store::files::ReadError> bytes = read_whole(path, want);
  if (!bytes) {
    if (bytes.error().over_cap() && bytes.error().size > 0) return wrong_size(bytes.error().size);
    return fail(bytes.error().message(path));
  }
  if (bytes->size() != want) return wrong_size(bytes->size());
  return std::move(*bytes);
}

template <class T>
Result<std::vector<T>> read_flat(const std::string& path, std::uint64_t count, const char* kind) {
  Result<std::string> bytes = read_flat_bytes(path, count, sizeof(T), kind);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<T> values(count);
  if (count > 0) std::memcpy(values.data(), bytes->data(), bytes->size());
  return values;
}

// A flat array held as bytes: an input array as the buffer its file was read
// into, with no zeroed copy, and an output column as the bytes its file
// gets. Values go in and out through memcpy.
template <class T>
struct Flat {
  std::string bytes;

  T operator[](std::size_t i) const {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
  }
  void set(std::size_t i, T v) { std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T)); }

  // Room for `n` values in a new buffer, unset (the callback may be handed
  // more room than asked for, so it returns the size wanted).
  void size_for(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    bytes.resize_and_overwrite(size, [size](char* block, std::size_t) {
      ask_large_pages(block, size);
      return size;
    });
  }
};

struct Key {
  std::int32_t bin;
  std::uint32_t ring;
  std::uint32_t cell;
  bool operator==(const Key&) const = default;
  auto operator<=>(const Key&) const = default;
};

// The decoded arrays thin reads.
struct DecodedArrays {
  std::string metadata_text;
  std::uint64_t scans = 0;
  Flat<float> bt, lat, lon, zenith, azimuth, solar;
  Flat<double> time;
};

Result<DecodedArrays> read_decoded(std::string_view dir) {
  DecodedArrays d;
  const std::string meta_path = joined(dir, "metadata.json");
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::files::read_file(meta_path, kDecodedRecordCap);
  if (!bytes) return fail(bytes.error().message(meta_path));
  d.metadata_text = std::move(*bytes);
  nlohmann::json meta;
  try {
    meta = nlohmann::json::parse(d.metadata_text);
  } catch (const nlohmann::json::exception& e) {
    return fail(meta_path + ": " + e.what());
  }
  const nlohmann::json schema =
      meta.is_object() && meta.contains("schema") ? meta["schema"] : nlohmann::json(nullptr);
  if (!schema.is_string() || schema.get<std::string>() != kDecodeSchema) {
    return fail(meta_path + ": schema " +
                schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not " +
                std::string(kDecodeSchema));
  }
  const nlohmann::json* scans = meta.contains("scan_count") ? &meta["scan_count"] : nullptr;
  // A JSON integer, not 2.0; and small enough that every size that follows
  // from it (up to scans x 2,112 x 4 bytes) fits in 64 bits.
  if (scans == nullptr || !scans->is_number_unsigned() ||
      scans->get<std::uint64_t>() > std::numeric_limits<std::uint64_t>::max() / (kBeamValues * 4)) {
    return fail("metadata.json lacks scan_count");
  }
  d.scans = scans->get<std::uint64_t>();
  const std::uint64_t beams = d.scans * kBeams;
  auto f32 = [&](std::string_view name, std::uint64_t count, Flat<float>& into) -> Result<void> {
    Result<std::string> got =
        read_flat_bytes(joined(dir, std::string(name) + ".f4"), count, 4, "f32");
    if (!got) return std::unexpected(got.error());
    into.bytes = std::move(*got);
    return {};
  };
  if (Result<void> bt = f32("brightness_temperature_k", d.scans * kBeamValues, d.bt); !bt)
    return std::unexpected(bt.error());
  Flat<float>* fields[] = {&d.lat, &d.lon, &d.zenith, &d.azimuth, &d.solar};
  const char* names[] = {"latitude_deg", "longitude_deg", "satellite_zenith_deg",
                         "satellite_azimuth_deg", "solar_zenith_deg"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (Result<void> field = f32(names[i], beams, *fields[i]); !field)
      return std::unexpected(field.error());
  }
  Result<std::string> time = read_flat_bytes(joined(dir, "beam_time_unix_s.f8"), beams, 8, "f64");
  if (!time) return std::unexpected(time.error());
  d.time.bytes = std::move(*time);
  return d;
}

std::int32_t time_bin(double t, const ThinOptions& options) {
  const double bin = std::floor((t - options.origin_unix_s) / options.bin_s);
  if (std::isnan(bin)) return 0;
  if (bin <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (bin >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(bin);
}

std::uint32_t longitude_cell(double lon, std::uint64_t nlon) {
  double m = std::fmod(lon, 360.0);
  if (m < 0) m += 360.0;
  const double q = std::round(m / (360.0 / static_cast<double>(nlon)));
  const std::uint64_t whole = !(q > 0) ? 0
                              : q >= 18446744073709551616.0
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(q);
  return static_cast<std::uint32_t>(whole % nlon);
}

// atan2 of the sums in degrees, from 0 to 360.
double circular_mean(double sin_sum, double cos_sum) {
  double deg = std::fmod(std::atan2(sin_sum, cos_sum) * kRadToDeg, 360.0);
  if (deg < 0) deg += 360.0;
  return deg;
}

// The cells met so far, each as the list of its beams in beam order: an
// open-addressing table of slots (linear probing, at most half full) maps a
// key to its first and last beam, and `next` links each beam to the next
// one of its cell. Once the beams are in, the same slots are sorted by key.
// A cell's sums are made only when its row is: keeping the 520 bytes of
// sums of every cell until then (in one block) took 5.42 s and 219 MB on
// the 3,072-scan bench input, the lists 3.36 s and 127 MB (medians of nine
// runs on a loaded machine).
class CellTable {
 public:
  static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    Key key;
    std::uint32_t first;  // kEnd in a slot that holds no key
    std::uint32_t last;
  };

  explicit CellTable(std::uint64_t beams)
      : slots_(free_slots(kFirstSlots)), capacity_(kFirstSlots) {
    // A beam number must stay below kEnd; so many beams would need
    // hundreds of gigabytes of input.
    if (beams >= kEnd) throw std::bad_alloc();
    next_.size_for(beams);
  }

  // Appends beam `b`, higher than every beam added before, to the key's cell.
  void add(const Key& key, std::uint32_t b) {
    next_.set(b, kEnd);
    std::size_t i = home(key);
    for (; slots_[i].first != kEnd; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].key == key) {
        next_.set(slots_[i].last, b);
        slots_[i].last = b;
        return;
      }
    }
    if (2 * (size_ + 1) > capacity_) {
      grow_slots();
      for (i = home(key); slots_[i].first != kEnd; i = (i + 1) & (capacity_ - 1)) {
      }
    }
    slots_[i] = Slot{key, b, b};
    ++size_;
  }

  std::size_t size() const { return size_; }
  std::uint32_t next(std::uint32_t b) const { return next_[b]; }

  // The slots of the cells in ascending key order; no key can be added
  // after.
  std::span<const Slot> sorted() {
    const std::span<Slot> all(slots_.get(), capacity_);
    const std::span<Slot> taken(all.begin(), std::ranges::remove(all, kEnd, &Slot::first).begin());
    std::ranges::sort(taken, {}, &Slot::key);
    return taken;
  }

 private:
  static constexpr std::size_t kFirstSlots = 1024;

  std::size_t home(const Key& key) const {
    std::uint64_t h = (std::uint64_t{static_cast<std::uint32_t>(key.bin)} << 32 | key.ring) *
                      0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ key.cell) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32)) & (capacity_ - 1);
  }

  void grow_slots() {
    std::unique_ptr<Slot[]> old = std::exchange(slots_, free_slots(2 * capacity_));
    const std::span<const Slot> moving(old.get(), capacity_);
    capacity_ *= 2;
    for (const Slot& slot : moving) {
      if (slot.first == kEnd) continue;
      std::size_t i = home(slot.key);
      while (slots_[i].first != kEnd) i = (i + 1) & (capacity_ - 1);
      slots_[i] = slot;
    }
  }

  // `n` slots that hold no key, in a block of their own hinted before they
  // are set (a Slot has no initialisers, so new leaves them untouched).
  static std::unique_ptr<Slot[]> free_slots(std::size_t n) {
    std::unique_ptr<Slot[]> slots(new Slot[n]);
    ask_large_pages(slots.get(), n * sizeof(Slot));
    std::fill_n(slots.get(), n, Slot{{}, kEnd, kEnd});
    return slots;
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;  // a power of two
  Flat<std::uint32_t> next_;
  std::size_t size_ = 0;
};

// Every beam of the decoded arrays that passes the checks put in its cell,
// counted in the record.
CellTable grid(const DecodedArrays& d, const ThinOptions& options, bool rising,
               ThinMetadata& record) {
  CellTable cells(record.beams_in);
  for (std::uint64_t b = 0; b < record.beams_in; ++b) {
    const double lat = d.lat[b], lon = d.lon[b], zenith = d.zenith[b], t = d.time[b];
    if (!(std::fabs(lat) <= 90.0) || !std::isfinite(lon) || !std::isfinite(zenith) ||
        !std::isfinite(t)) {
      ++record.beams_rejected_geometry;
      continue;
    }
    if (zenith > options.max_zenith) {
      ++record.beams_rejected_zenith;
      continue;
    }
    ++record.beams_placed;
    const Key key{time_bin(t, options),
                  static_cast<std::uint32_t>(nearest_ring(options.latitudes, rising, lat)),
                  longitude_cell(lon, options.nlon)};
    cells.add(key, static_cast<std::uint32_t>(b));
  }
  return cells;
}

// Beam b added to the sums of its cell.
void add_beam(Accumulator& a, const DecodedArrays& d, std::uint64_t b) {
  const double lat = d.lat[b], lon = d.lon[b], zenith = d.zenith[b], t = d.time[b];
  ++a.count;
  a.lat_sum += lat;
  const double lambda = lon * kDegToRad;
  a.cos_lon_sum += std::cos(lambda);
  a.sin_lon_sum += std::sin(lambda);
  a.zenith_sum += zenith;
  const double azimuth = d.azimuth[b];
  if (std::isfinite(azimuth)) {
    a.cos_azimuth_sum += std::cos(azimuth * kDegToRad);
    a.sin_azimuth_sum += std::sin(azimuth * kDegToRad);
  }
  const double solar = d.solar[b];
  a.solar_zenith_sum += std::isfinite(solar) ? solar : 0.0;
  a.time_sum += t;
  a.scan_angle_abs_sum += std::fabs((static_cast<double>(b % kBeams) - 47.5) * 1.11);
  for (std::size_t c = 0; c < kChannels; ++c) {
    const double v = d.bt[b * kChannels + c];
    if (!std::isfinite(v)) continue;
    a.tb_sum[c] += v;
    a.tb_sumsq[c] += v * v;
    ++a.tb_n[c];
  }
}

struct Columns {
  Flat<std::int32_t> bin, ring, cell, count, tb_count;
  Flat<float> tb_mean, tb_std, lat, lon, zenith, azimuth, solar, scan_angle;
  Flat<double> time;

  explicit Columns(std::size_t n) {
    for (auto* v : {&bin, &ring, &cell, &count}) v->size_for(n);
    tb_count.size_for(n * kChannels);
    tb_std.size_for(n * kChannels);
    tb_mean.size_for(n * kChannels);
    for (auto* v : {&lat, &lon, &zenith, &azimuth, &solar, &scan_angle}) v->size_for(n);
    time.size_for(n);
  }
};

// The cells in key order, each summed from its beams in beam order (the
// order the sums would have taken beam by beam), one row at a time.
Columns statistics(CellTable& cells, const DecodedArrays& d) {
  const std::span<const CellTable::Slot> sorted = cells.sorted();
  Columns c(sorted.size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const Key& key = sorted[k].key;
    Accumulator a;
    for (std::uint32_t b = sorted[k].first; b != CellTable::kEnd; b = cells.next(b))
      add_beam(a, d, b);
    const double count = a.count;
    c.bin.set(k, key.bin);
    c.ring.set(k, static_cast<std::int32_t>(key.ring));
    c.cell.set(k, static_cast<std::int32_t>(key.cell));
    c.count.set(k, static_cast<std::int32_t>(a.count));
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
      const std::size_t at = k * kChannels + ch;
      c.tb_count.set(at, static_cast<std::int32_t>(a.tb_n[ch]));
      if (a.tb_n[ch] == 0) {
        c.tb_mean.set(at, nan);
        c.tb_std.set(at, nan);
        continue;
      }
      const double n_ch = a.tb_n[ch];
      const double mean = a.tb_sum[ch] / n_ch;
      const double variance = std::max(a.tb_sumsq[ch] / n_ch - mean * mean, 0.0);
      c.tb_mean.set(at, static_cast<float>(mean));
      c.tb_std.set(at, static_cast<float>(std::sqrt(variance)));
    }
    c.lat.set(k, static_cast<float>(a.lat_sum / count));
    c.lon.set(k, static_cast<float>(circular_mean(a.sin_lon_sum, a.cos_lon_sum)));
    c.zenith.set(k, static_cast<float>(a.zenith_sum / count));
    c.azimuth.set(k, a.cos_azimuth_sum == 0.0 && a.sin_azimuth_sum == 0.0
                         ? nan
                         : static_cast<float>(circular_mean(a.sin_azimuth_sum, a.cos_azimuth_sum)));
    c.solar.set(k, static_cast<float>(a.solar_zenith_sum / count));
    c.scan_angle.set(k, static_cast<float>(a.scan_angle_abs_sum / count));
    c.time.set(k, a.time_sum / count);
  }
  return c;
}

struct OutputArray {
  const char* name;
  const char* dtype;
  const char* units;
  bool per_channel;
};

// In the order the files are written.
constexpr OutputArray kOutputs[] = {
    {"cell_bin", "<i4", "1", false},
    {"cell_j", "<i4", "1", false},
    {"cell_i", "<i4", "1", false},
    {"count", "<i4", "1", false},
    {"tb_mean_k", "<f4", "K", true},
    {"tb_std_k", "<f4", "K", true},
    {"tb_count", "<i4", "1", true},
    {"lat_mean_deg", "<f4", "degrees_north", false},
    {"lon_mean_deg", "<f4", "degrees_east", false},
    {"zenith_mean_deg", "<f4", "degrees", false},
    {"azimuth_mean_deg", "<f4", "degrees", false},
    {"solar_zenith_mean_deg", "<f4", "degrees", false},
    {"scan_angle_abs_mean_deg", "<f4", "degrees", false},
    {"time_mean_unix_s", "<f8", "s", false},
};

Result<void> write_columns(StagedFiles& staged, const Columns& c) {
  const std::string* bytes[] = {
      &c.bin.bytes,     &c.ring.bytes,     &c.cell.bytes,       &c.count.bytes, &c.tb_mean.bytes,
      &c.tb_std.bytes,  &c.tb_count.bytes, &c.lat.bytes,        &c.lon.bytes,   &c.zenith.bytes,
      &c.azimuth.bytes, &c.solar.bytes,    &c.scan_angle.bytes, &c.time.bytes};
  static_assert(std::size(bytes) == std::size(kOutputs));
  for (std::size_t i = 0; i < std::size(kOutputs); ++i) {
    const OutputArray& a = kOutputs[i];
    const std::string name = std::string(a.name) + "." + (a.dtype + 1);
    if (Result<void> w = staged.write(name, *bytes[i]); !w) return w;
  }
  return {};
}

// The record of a thinning of `d` before its grid: where the beams came
// from, the settings and the beam count.
ThinMetadata thin_record(const DecodedArrays& d, std::string_view decoded_dir,
                         const ThinOptions& options, const ToolStamp& stamp) {
  ThinMetadata record;
  record.metadata = stamp;
  record.decoded_dir = std::string(decoded_dir);
  record.decode_metadata_sha256 = sl_nexrad::s3::hex_sha256(d.metadata_text);
  record.ring_count = options.latitudes.size();
  record.nlon = options.nlon;
  record.origin_unix_s = options.origin_unix_s;
  record.bin_s = options.bin_s;
  record.max_zenith_deg = options.max_zenith;
  record.beams_in = d.scans * kBeams;
  return record;
}

// The record's entry of every output array, for `cell_count` cells.
std::vector<std::pair<std::string, ArrayRecord>> array_records(std::uint64_t cell_count) {
  std::vector<std::pair<std::string, ArrayRecord>> arrays;
  for (const OutputArray& a : kOutputs) {
    std::vector<std::uint64_t> shape = {cell_count};
    if (a.per_channel) shape.push_back(kChannels);
    arrays.emplace_back(
        a.name, ArrayRecord{std::string(a.name) + "." + (a.dtype + 1), shape, a.dtype, a.units});
  }
  return arrays;
}

// The columns and the record text into OUTPUT_DIR under its lock. The new
// files are staged beside their targets and renamed in only once all are on
// disk, the record last; a failure leaves the previous output whole.
Result<void> write_output(std::string_view output_dir, const Columns& columns,
                          const std::string& record_text) {
  Result<sl_store::output::Hold> held =
      hold_directory(output_dir, sl_store::output::Share::exclusive);
  if (!held) return std::unexpected(held.error());
  StagedFiles staged{std::string(output_dir)};
  if (Result<void> written = write_columns(staged, columns); !written) return written;
  if (Result<void> w = staged.write("metadata.json", record_text); !w) return w;
  if (Result<void> placed = staged.place(); !placed) return placed;
  held->keep();
  return {};
}

// The decoded directory read under its shared hold: a decode renaming
// into it meanwhile would hand this run the record of one decode with the
// arrays of another. A directory that is not there is left to the read,
// which names the file it misses.
Result<DecodedArrays> read_whole_decode(std::string_view decoded_dir) {
  struct stat st {};
  std::optional<sl_store::output::Hold> held;
  if (::stat(std::string(decoded_dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Result<sl_store::output::Hold> hold =
        hold_directory(decoded_dir, sl_store::output::Share::shared);
    if (!hold) return std::unexpected(hold.error());
    held.emplace(std::move(*hold));
  }
  return read_decoded(decoded_dir);
}

// The output directory must not be the decoded one (by name, through a
// link or another path to it): its metadata.json would replace the decode
// record that every later thinning of it reads. An output that does not
// exist yet cannot be it.
Result<void> check_apart(std::string_view output_dir, std::string_view decoded_dir) {
  struct stat out {};
  struct stat in {};
  if (::stat(std::string(output_dir).c_str(), &out) != 0) return {};
  if (::stat(std::string(decoded_dir).c_str(), &in) != 0) return {};
  if (out.st_dev != in.st_dev || out.st_ino != in.st_ino) return {};
  return fail(std::string(output_dir) + ": thin would overwrite its decoded directory " +
              std::string(decoded_dir));
}

}  // namespace

Result<std::vector<float>> read_flat_f32(std::string_view dir, std::string_view name,
                                         std::uint64_t count) {
  return read_flat<float>(joined(dir, std::string(name) + ".f4"), count, "f32");
}

Result<std::vector<double>> read_flat_f64(std::string_view dir, std::uint64_t count) {
  return read_flat<double>(joined(dir, "beam_time_unix_s.f8"), count, "f64");
}

Json ThinMetadata::to_json() const {
  Json json = Json::object();
  json["schema"] = kThinSchema;
  json["metadata"] = metadata.to_json();
  json["decoded_dir"] = decoded_dir;
  json["decode_metadata_sha256"] = decode_metadata_sha256;
  json["ring_count"] = ring_count;
  json["nlon"] = nlon;
  json["origin_unix_s"] = f64_json(origin_unix_s);
  json["bin_s"] = f64_json(bin_s);
  json["max_zenith_deg"] = f64_json(max_zenith_deg);
  json["beams_in"] = beams_in;
  json["beams_placed"] = beams_placed;
  json["beams_rejected_geometry"] = beams_rejected_geometry;
  json["beams_rejected_zenith"] = beams_rejected_zenith;
  json["cell_count"] = cell_count;
  std::map<std::string, Json> array_map;
  for (const auto& [name, record] : arrays) array_map[name] = record.to_json();
  json["arrays"] = object_of(std::move(array_map));
  return json;
}

Result<ThinMetadata> thin(std::string_view output_dir, std::string_view decoded_dir,
                          const ThinOptions& options, const ToolStamp& stamp) {
  if (Result<void> apart = check_apart(output_dir, decoded_dir); !apart)
    return std::unexpected(apart.error());
  Result<DecodedArrays> decoded = read_whole_decode(decoded_dir);
  if (!decoded) return std::unexpected(decoded.error());
  const DecodedArrays& d = *decoded;
  if (Result<void> rings = check_rings(options.latitudes); !rings)
    return std::unexpected(rings.error());
  const bool rising = rings_rise(options.latitudes);

  ThinMetadata record = thin_record(d, decoded_dir, options, stamp);
  CellTable cells = grid(d, options, rising, record);
  const Columns columns = statistics(cells, d);
  record.cell_count = cells.size();
  record.arrays = array_records(record.cell_count);
  std::string text;
  try {
    text = pretty(record.to_json());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (Result<void> written = write_output(output_dir, columns, text); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

std::string thin_summary(const ThinMetadata& record, std::string_view output_dir) {
  nlohmann::json summary = nlohmann::json::object();
  summary["beams_placed"] = record.beams_placed;
  summary["beams_rejected_geometry"] = record.beams_rejected_geometry;
  summary["beams_rejected_zenith"] = record.beams_rejected_zenith;
  summary["cell_count"] = record.cell_count;
  summary["outdir"] = std::string(output_dir);
  summary["schema"] = kThinSchema;
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace sl_atms
