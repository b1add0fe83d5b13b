#include "dataloft/hdf5_read.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "dataloft/limits.hpp"
#include "hdf5_reader.hpp"

namespace dataloft {

namespace {

// One typed whole-dataset read: the element kind, size and sign it takes.
struct Attempt {
  H5T_class_t kind;
  std::size_t size;
  bool is_signed;
  const char* label;
};

constexpr std::array<Attempt, 8> kAttempts{{
    {H5T_FLOAT, 8, true, "64-bit float"},
    {H5T_FLOAT, 4, true, "32-bit float"},
    {H5T_INTEGER, 4, true, "signed 32-bit integer"},
    {H5T_INTEGER, 2, true, "signed 16-bit integer"},
    {H5T_INTEGER, 4, false, "unsigned 32-bit integer"},
    {H5T_INTEGER, 2, false, "unsigned 16-bit integer"},
    {H5T_INTEGER, 1, false, "unsigned 8-bit integer"},
    {H5T_INTEGER, 1, true, "signed 8-bit integer"},
}};

// The link name of the dataset within its group (the last path component).
std::string dataset_name(hid_t dataset) {
  ssize_t len = H5Iget_name(dataset, nullptr, 0);
  if (len <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return "<unnamed>";
  }
  std::string path(static_cast<std::size_t>(len) + 1, '\0');
  H5Iget_name(dataset, path.data(), path.size());
  path.resize(static_cast<std::size_t>(len));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string class_word(H5T_class_t kind) {
  switch (kind) {
    case H5T_INTEGER:
      return "integer";
    case H5T_FLOAT:
      return "float";
    case H5T_STRING:
      return "string";
    case H5T_BITFIELD:
      return "bitfield";
    case H5T_OPAQUE:
      return "opaque";
    case H5T_COMPOUND:
      return "compound";
    case H5T_REFERENCE:
      return "reference";
    case H5T_ENUM:
      return "enum";
    case H5T_VLEN:
      return "variable-length";
    case H5T_ARRAY:
      return "array";
    default:
      return "unknown";
  }
}

// Why the stored type is not the attempt's, or empty when it is.
std::string mismatch(hid_t type, const Attempt& attempt) {
  H5T_class_t kind = H5Tget_class(type);
  std::size_t size = H5Tget_size(type);
  bool is_signed = kind != H5T_INTEGER || H5Tget_sign(type) != H5T_SGN_NONE;
  if (kind == attempt.kind && size == attempt.size && is_signed == attempt.is_signed) return "";
  std::string stored = std::to_string(size * 8) + "-bit " + class_word(kind);
  if (kind == H5T_INTEGER) stored = (is_signed ? "signed " : "unsigned ") + stored;
  return std::string("stored element type ") + stored + " is not " + attempt.label;
}

hid_t memory_type(const Attempt& attempt) {
  if (attempt.kind == H5T_FLOAT) return attempt.size == 8 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT;
  switch (attempt.size) {
    case 4:
      return attempt.is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
    case 2:
      return attempt.is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16;
    default:
      return attempt.is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8;
  }
}

template <class T>
std::expected<std::vector<double>, std::string> read_as(hid_t dataset, hid_t mem_type,
                                                        std::size_t count) {
  // At least one element, so an empty dataset still hands the reader a buffer.
  std::vector<T> raw(std::max<std::size_t>(count, 1));
  if (H5Dread(dataset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) {
    return std::unexpected(hdf5_error_text());
  }
  raw.resize(count);
  if constexpr (std::is_same_v<T, double>) {
    return raw;
  } else {
    return std::vector<double>(raw.begin(), raw.end());
  }
}

std::expected<std::vector<double>, std::string> typed_read(hid_t dataset, const Attempt& attempt,
                                                           std::size_t count) {
  hid_t mem = memory_type(attempt);
  if (attempt.kind == H5T_FLOAT) {
    return attempt.size == 8 ? read_as<double>(dataset, mem, count)
                             : read_as<float>(dataset, mem, count);
  }
  switch (attempt.size) {
    case 4:
      return attempt.is_signed ? read_as<std::int32_t>(dataset, mem, count)
                               : read_as<std::uint32_t>(dataset, mem, count);
    case 2:
      return attempt.is_signed ? read_as<std::int16_t>(dataset, mem, count)
                               : read_as<std::uint16_t>(dataset, mem, count);
    default:
      return attempt.is_signed ? read_as<std::int8_t>(dataset, mem, count)
                               : read_as<std::uint8_t>(dataset, mem, count);
  }
}

// One attempt: the stored type must be the attempt's in kind, size and
// sign, so the reader converts at most the byte order. `matched` tells
// whether it was: a failure then is the read's own.
std::expected<std::vector<double>, std::string> attempt_read(hid_t dataset, const Attempt& attempt,
                                                             std::size_t count, bool& matched) {
  matched = false;
  Hdf5Id type(H5Dget_type(dataset), H5Tclose);
  if (!type.ok()) return std::unexpected(hdf5_error_text());
  if (std::string why = mismatch(type.get(), attempt); !why.empty()) {
    return std::unexpected(why);
  }
  matched = true;
  return typed_read(dataset, attempt, count);
}

}  // namespace

Result<ArrayF64> read_hdf5_dataset_as_f64(hid_t dataset) {
  quiet_hdf5();
  std::string name = dataset_name(dataset);
  auto shape = dataset_shape(dataset);
  if (!shape) return std::unexpected(hdf5_error(name + ": " + shape.error()));
  // The element count is a checked product under the library's cap before
  // anything is allocated, whoever opened the dataset.
  auto count = checked_array_elements(name, *shape);
  if (!count) return std::unexpected(hdf5_error(name + ": " + count.error().message()));
  std::string pending;
  for (const Attempt& attempt : kAttempts) {
    bool matched = false;
    auto values = attempt_read(dataset, attempt, *count, matched);
    if (values) return ArrayF64{std::move(*shape), std::move(*values)};
    pending = name + ": " + values.error();
    // The stored type was this one and its read failed (a damaged chunk,
    // no memory): no later type can match, and the read's reason stands.
    if (matched) break;
  }
  return std::unexpected(hdf5_error(pending));
}

}  // namespace dataloft
