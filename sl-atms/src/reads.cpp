/*
 * Reads whole HDF5 datasets into vectors, refusing a wrong element type or too many elements
 * before room for the values is taken. The readers share one path: open_dataset checks the shape
 * against the caller's cap, info_of describes the type as stored in the file, and read_all sizes
 * its buffer from the checked count and lets HDF5 convert to native byte order. A failure comes
 * back as text that starts with the dataset's path.
 */
#include "sl_atms/reads.hpp"

#include "sl_atms/inventory.hpp"
#include "sl_store/child.hpp"

namespace sl_atms {

namespace {

// External links would pull another file from disk (or block on a FIFO):
// every lookup refuses to cross one.
herr_t refuse_external(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                       void*) {
  // A negative return makes HDF5 abandon the link traversal, so H5Dopen2 fails and open_dataset
  // reports it.
  return -1;
}

// `count` is the product of `shape`, already within the cap; a scalar dataset has an empty shape
// and a count of 1.
struct Opened {
  H5Id dataset;
  H5Id type;
  std::vector<std::uint64_t> shape;
  std::uint64_t count = 0;
};

// Opens the dataset and checks its shape without reading a value. The element type is fetched but
// not judged here: each reader accepts different ones.
Result<Opened> open_dataset(const Hdf5File& file, std::string_view path,
                            std::uint64_t max_elements) {
  quiet_hdf5();
  const std::string name(path);
  H5Id access(H5Pcreate(H5P_DATASET_ACCESS));
  if (!access.valid() || H5Pset_elink_cb(access.get(), refuse_external, nullptr) < 0) {
    return fail(name + ": " + hdf5_error_text());
  }
  Opened opened;
  opened.dataset = H5Id(H5Dopen2(file.id(), name.c_str(), access.get()));
  if (!opened.dataset.valid()) return fail(name + ": " + hdf5_error_text());
  H5Id space(H5Dget_space(opened.dataset.get()));
  // Rank 0 is a scalar and passes; -1 stands for a failed query. The upper bound keeps the extent
  // within `dims`.
  const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank < 0 || rank > H5S_MAX_RANK) return fail(name + ": " + hdf5_error_text());
  hsize_t dims[H5S_MAX_RANK] = {};
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) {
    return fail(name + ": " + hdf5_error_text());
  }
  opened.shape.assign(dims, dims + rank);
  const std::optional<std::uint64_t> count = checked_count(opened.shape, max_elements);
  if (!count) {
    return fail(name + ": shape " + shape_text(opened.shape) + " holds more than " +
                std::to_string(max_elements) + " elements");
  }
  opened.count = *count;
  opened.type = H5Id(H5Dget_type(opened.dataset.get()));
  if (!opened.type.valid()) return fail(name + ": " + hdf5_error_text());
  return opened;
}

// H5Dread is not told the buffer's size, so T must be exactly as wide as `mem_type`. The caller
// checks the stored type first, as HDF5 would otherwise convert between widths without complaint.
template <class T>
Result<std::vector<T>> read_all(const Opened& opened, hid_t mem_type, std::string_view path,
                                std::string_view kind) {
  // What the dataset's checked shape holds earns the job its room.
  sl_store::child::stated(opened.count * sizeof(T));
  std::vector<T> values(opened.count);
  // With no elements the vector's data pointer may be null, so the read is skipped and an empty
  // vector returned.
  if (opened.count > 0 &&
      H5Dread(opened.dataset.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return fail(std::string(path) + ": read " + std::string(kind) + ": " + hdf5_error_text());
  }
  return values;
}

struct TypeInfo {
  H5T_class_t type_class;
  std::size_t size;
  bool is_signed;
};

// The sign means something for integer types only: for others H5Tget_sign gives an error value,
// which counts as signed here. Check the class before using it.
TypeInfo info_of(hid_t type) {
  return {H5Tget_class(type), H5Tget_size(type), H5Tget_sign(type) != H5T_SGN_NONE};
}

}  // namespace

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The product of the dimensions, or nullopt when it exceeds `cap`. With cap 10, {4, 3} stops at
// the 3, since 4 > 10 / 3 = 3, while {4, 3, 0} gives 0.
std::optional<std::uint64_t> checked_count(const std::vector<std::uint64_t>& shape,
                                           std::uint64_t cap) {
  std::uint64_t count = 1;
  for (std::uint64_t d : shape) {
    // Dividing the cap instead of multiplying first keeps the product from overflowing; the zero
    // test guards the division.
    if (d != 0 && count > cap / d) {
      // Past the cap unless a later dimension is zero.
      for (std::uint64_t rest : shape) {
        if (rest == 0) return 0;
      }
      return std::nullopt;
    }
    count *= d;
  }
  // Reached with a count above the cap only for an empty shape and a cap of 0, as the loop has
  // bounded every other product.
  if (count > cap) return std::nullopt;
  return count;
}

Result<RawCounts> read_raw_counts(const Hdf5File& file, std::string_view path,
                                  std::uint64_t max_elements) {
  Result<Opened> opened = open_dataset(file, path, max_elements);
  if (!opened) return std::unexpected(opened.error());
  const TypeInfo info = info_of(opened->type.get());
  // Tested on the stored type: a wider integer read into 16 bits would be clipped by HDF5, not
  // refused.
  if (info.type_class != H5T_INTEGER || info.size != 2) {
    return fail(std::string(path) + ": expected a 16-bit integer dataset, found " +
                dtype_name(opened->type.get()));
  }
  // Signed values are read as signed and kept as their 16 bits.
  Result<std::vector<std::uint16_t>> raw =
      info.is_signed ? read_all<std::uint16_t>(*opened, H5T_NATIVE_INT16, path, "i16")
                     : read_all<std::uint16_t>(*opened, H5T_NATIVE_UINT16, path, "u16");
  if (!raw) return std::unexpected(raw.error());
  return RawCounts{opened->shape, std::move(*raw), info.is_signed};
}

Result<Array<Count>> read_counts(const Hdf5File& file, std::string_view path,
                                 std::uint64_t max_elements) {
  Result<RawCounts> raw = read_raw_counts(file, path, max_elements);
  if (!raw) return std::unexpected(raw.error());
  Array<Count> result{std::move(raw->shape), {}};
  result.values.reserve(raw->values.size());
  // The sign flag must go along with the bits: 0xFFFF is -1 if signed and 65535 if not.
  for (std::uint16_t v : raw->values) result.values.push_back(count_of(v, raw->is_signed));
  return result;
}

Result<Array<float>> read_f32(const Hdf5File& file, std::string_view path,
                              std::uint64_t max_elements) {
  Result<Opened> opened = open_dataset(file, path, max_elements);
  if (!opened) return std::unexpected(opened.error());
  const TypeInfo info = info_of(opened->type.get());
  if (info.type_class != H5T_FLOAT || (info.size != 4 && info.size != 8)) {
    return fail(std::string(path) + ": expected a float dataset, found " +
                dtype_name(opened->type.get()));
  }
  if (info.size == 4) {
    Result<std::vector<float>> raw = read_all<float>(*opened, H5T_NATIVE_FLOAT, path, "f32");
    if (!raw) return std::unexpected(raw.error());
    return Array<float>{opened->shape, std::move(*raw)};
  }
  Result<std::vector<double>> raw = read_all<double>(*opened, H5T_NATIVE_DOUBLE, path, "f64");
  if (!raw) return std::unexpected(raw.error());
  // The conversion rounds to nearest, ties to even; beyond the range it
  // gives an infinity of the value's sign, and NaN stays NaN.
  return Array<float>{opened->shape, std::vector<float>(raw->begin(), raw->end())};
}

Result<Array<std::int64_t>> read_i64(const Hdf5File& file, std::string_view path,
                                     std::uint64_t max_elements) {
  Result<Opened> opened = open_dataset(file, path, max_elements);
  if (!opened) return std::unexpected(opened.error());
  const TypeInfo info = info_of(opened->type.get());
  if (info.type_class != H5T_INTEGER || info.size != 8) {
    return fail(std::string(path) + ": expected a 64-bit integer dataset, found " +
                dtype_name(opened->type.get()));
  }
  if (info.is_signed) {
    Result<std::vector<std::int64_t>> raw =
        read_all<std::int64_t>(*opened, H5T_NATIVE_INT64, path, "i64");
    if (!raw) return std::unexpected(raw.error());
    return Array<std::int64_t>{opened->shape, std::move(*raw)};
  }
  // Read as unsigned first, because HDF5 would clip values above the signed maximum if asked for
  // signed ones. The cast below keeps all 64 bits instead, so 2^64 - 1 becomes -1.
  Result<std::vector<std::uint64_t>> raw =
      read_all<std::uint64_t>(*opened, H5T_NATIVE_UINT64, path, "u64");
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::int64_t> values(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) values[i] = static_cast<std::int64_t>((*raw)[i]);
  return Array<std::int64_t>{opened->shape, std::move(values)};
}

}  // namespace sl_atms
