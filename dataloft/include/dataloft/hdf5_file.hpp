#pragma once
// Direct access to the HDF5 side of a netCDF-4 file: groups and datasets
// that the netCDF view does not reach, opened with the same set-up as every
// other open of the library (automatic error printing and plugin loading
// off, the chunk cache of an open by path, the reader's own error texts).

#include <hdf5.h>

#include <filesystem>
#include <string_view>

#include "dataloft/array.hpp"
#include "dataloft/error.hpp"
#include "dataloft/file.hpp"

namespace dataloft {

/// An open HDF5 file, group or dataset id, closed when it goes.
class Hdf5Object {
 public:
  Hdf5Object(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hdf5Object() {
    if (id_ >= 0) close_(id_);
  }
  Hdf5Object(const Hdf5Object&) = delete;
  Hdf5Object& operator=(const Hdf5Object&) = delete;
  Hdf5Object(Hdf5Object&& other) noexcept : id_(other.id_), close_(other.close_) {
    other.id_ = H5I_INVALID_HID;
  }
  Hdf5Object& operator=(Hdf5Object&&) = delete;

  hid_t id() const { return id_; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

/// Opens an HDF5 file by path, read-only; `Hdf5` with the reader's text.
Result<Hdf5Object> open_hdf5_file(const std::filesystem::path& path);
/// Opens a copy of an HDF5 file's bytes, read-only, with the settings of an
/// open by path; `Hdf5` with the reader's text. The file keeps no
/// reference to the bytes.
Result<Hdf5Object> open_hdf5_image(std::string_view bytes);
/// The HDF5 side of an opened netCDF-4 file as a file object of its own: it
/// shares the open data of the file's HDF5 handle (nothing is read or
/// copied again) and stays usable after the file goes. `Hdf5` when the file
/// has no HDF5 handle (classic data) or with the reader's text.
Result<Hdf5Object> open_hdf5_file(const File& file);
/// Opens a group below `parent` (a file or a group); `Hdf5` with the reader's text.
Result<Hdf5Object> open_hdf5_group(const Hdf5Object& parent, std::string_view name);
/// Opens a dataset below `parent`; `Hdf5` with the reader's text.
Result<Hdf5Object> open_hdf5_dataset(const Hdf5Object& parent, std::string_view name);

/// The width in bytes of the dataset's stored element type when it is a
/// floating-point type (4 or 8), else 0; 0 also when the type cannot be read.
std::size_t stored_float_bytes(const Hdf5Object& dataset);

}  // namespace dataloft
