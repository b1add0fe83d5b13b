#pragma once
// HDF5 fixtures written in the test through the C interface: files with an
// optional user block, groups (dense attribute storage on request),
// datasets of any type, shape and layout, attributes of every class, links
// of every kind, and a helper that damages a file by overwriting a 4-byte
// structure signature. Every failure of libhdf5 fails the running test.

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sl_testing::hdf5 {

/// An identifier of the builder, closed by the call of its kind when it goes.
class Id {
 public:
  Id() = default;
  explicit Id(hid_t id) : id_(id) {}
  ~Id();
  Id(Id&& other) noexcept : id_(other.id_) { other.id_ = H5I_INVALID_HID; }
  Id& operator=(Id&& other) noexcept;
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const { return id_; }
  operator hid_t() const { return id_; }  // NOLINT: passed straight to the C calls
  /// Closes now (a file must be closed before it is read back).
  void close();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

struct FileOptions {
  hsize_t user_block = 0;      ///< bytes in front of the superblock: 0 or a power of two >= 512
  bool latest_format = false;  ///< the newest format (new-style groups and object headers)
};

/// Creates (or truncates) an HDF5 file, creating parent directories.
Id create_file(const std::filesystem::path& path, const FileOptions& options = {});

/// A new group below `loc`; with `dense_attributes` its attributes go to
/// dense storage (fractal heap) from the first one (needs latest_format).
Id add_group(hid_t loc, const std::string& name, bool dense_attributes = false);

/// How a dataset is stored.
struct Layout {
  std::vector<hsize_t> chunk;     ///< chunk shape; empty for contiguous
  bool shuffle = false;           ///< the shuffle filter (chunked only)
  int deflate = -1;               ///< deflate level 0-9 (chunked only); -1 for none
  bool compact = false;           ///< compact storage (small datasets)
  std::vector<hsize_t> max_dims;  ///< maximum shape (H5S_UNLIMITED allowed); empty for the shape
  const void* fill = nullptr;     ///< fill value in the memory type; null for the default
};

/// A chunked layout with optional shuffle and deflate (-1: none).
inline Layout chunked(std::vector<hsize_t> chunk, bool shuffle = false, int deflate = -1) {
  Layout layout;
  layout.chunk = std::move(chunk);
  layout.shuffle = shuffle;
  layout.deflate = deflate;
  return layout;
}

/// A dataset of file type `file_type` and shape `dims` (empty: scalar),
/// written from `data` in memory type `mem_type` unless `data` is null
/// (storage then never written).
void add_dataset(hid_t loc, const std::string& name, hid_t file_type, hid_t mem_type,
                 const std::vector<hsize_t>& dims, const void* data, const Layout& layout = {});

/// The native memory type of a C++ number type.
template <class T>
hid_t native_type() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return H5T_NATIVE_INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return H5T_NATIVE_UINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return H5T_NATIVE_INT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return H5T_NATIVE_UINT16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return H5T_NATIVE_INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return H5T_NATIVE_UINT32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return H5T_NATIVE_INT64;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return H5T_NATIVE_UINT64;
  else if constexpr (std::is_same_v<T, float>)
    return H5T_NATIVE_FLOAT;
  else {
    static_assert(std::is_same_v<T, double>, "no native HDF5 type");
    return H5T_NATIVE_DOUBLE;
  }
}

/// A dataset of `values` (memory type from T) stored as `file_type`.
template <class T>
void add_values(hid_t loc, const std::string& name, hid_t file_type,
                const std::vector<hsize_t>& dims, const std::vector<T>& values,
                const Layout& layout = {}) {
  add_dataset(loc, name, file_type, native_type<T>(), dims, values.data(), layout);
}

/// An attribute of any type; `dims` empty gives a scalar, `null_space` a
/// null dataspace (no elements).
void add_attribute(hid_t object, const std::string& name, hid_t file_type, hid_t mem_type,
                   const std::vector<hsize_t>& dims, const void* data, bool null_space = false);

/// A numeric attribute from `values` (memory type from T).
template <class T>
void add_number_attribute(hid_t object, const std::string& name, hid_t file_type,
                          const std::vector<T>& values, bool scalar = false) {
  add_attribute(object, name, file_type, native_type<T>(),
                scalar ? std::vector<hsize_t>{} : std::vector<hsize_t>{values.size()},
                values.data());
}

/// A text attribute: fixed-length (the longest text's size, NUL-padded) or
/// variable-length; `scalar` for exactly one text, else a list of them.
void add_text_attribute(hid_t object, const std::string& name,
                        const std::vector<std::string>& texts, bool variable_length = false,
                        bool scalar = false);

/// Links below `loc`.
void add_hard_link(hid_t loc, const std::string& target_path, const std::string& name);
void add_soft_link(hid_t loc, const std::string& target_path, const std::string& name);
void add_external_link(hid_t loc, const std::string& file, const std::string& object,
                       const std::string& name);
/// A link of a user-defined class (id 200) that no reader knows.
void add_user_link(hid_t loc, const std::string& name);

/// Overwrites the `nth` (from 0) occurrence of the 4-byte `from` in the
/// file with `to`; false when there is no such occurrence.
bool overwrite_signature(const std::filesystem::path& path, std::string_view from,
                         std::string_view to, std::size_t nth = 0);

}  // namespace sl_testing::hdf5
