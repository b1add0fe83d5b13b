/*
 * Opens HDF5 files, images, groups and datasets, pairing each id with its matching close function
 * in an Hdf5Object. Failures carry the text of HDF5's error stack, which must be read before
 * another HDF5 call replaces it.
 */
#include "dataloft/hdf5_file.hpp"

#include <string>

#include "hdf5_reader.hpp"

namespace dataloft {

namespace {

// Names reach the reader as C strings: a NUL inside would cut them short.
bool usable_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

}  // namespace

Result<Hdf5Object> open_hdf5_file(const std::filesystem::path& path) {
  auto file = open_hdf5_file_id(path.string());
  if (!file) return std::unexpected(hdf5_error(file.error()));
  return Hdf5Object(*file, H5Fclose);
}

Result<Hdf5Object> open_hdf5_image(std::string_view bytes) {
  // Only the chunk cache fields of these options are used here, and they equal those for bytes.
  auto file = open_hdf5_image_id(bytes, path_reader_options());
  if (!file) return std::unexpected(hdf5_error(file.error()));
  return Hdf5Object(*file, H5Fclose);
}

Result<Hdf5Object> open_hdf5_file(const File& file) {
  if (!file.hdf5()) return std::unexpected(hdf5_error("the file has no HDF5 handle"));
  quiet_hdf5();
  // Reopening yields a separate file id, so closing the result leaves the File's own handle open.
  hid_t id = H5Freopen(file.hdf5()->id());
  if (id < 0) return std::unexpected(hdf5_error(hdf5_error_text()));
  return Hdf5Object(id, H5Fclose);
}

Result<Hdf5Object> open_hdf5_group(const Hdf5Object& parent, std::string_view name) {
  if (!usable_name(name)) return std::unexpected(hdf5_error("group name holds a NUL byte"));
  quiet_hdf5();
  // A string_view need not end in NUL, so the C call gets a copy.
  const std::string text(name);
  hid_t group = H5Gopen2(parent.id(), text.c_str(), H5P_DEFAULT);
  if (group < 0) return std::unexpected(hdf5_error(hdf5_error_text()));
  return Hdf5Object(group, H5Gclose);
}

Result<Hdf5Object> open_hdf5_dataset(const Hdf5Object& parent, std::string_view name) {
  if (!usable_name(name)) return std::unexpected(hdf5_error("dataset name holds a NUL byte"));
  quiet_hdf5();
  const std::string text(name);
  hid_t dataset = H5Dopen2(parent.id(), text.c_str(), H5P_DEFAULT);
  if (dataset < 0) return std::unexpected(hdf5_error(hdf5_error_text()));
  return Hdf5Object(dataset, H5Dclose);
}

std::size_t stored_float_bytes(const Hdf5Object& dataset) {
  quiet_hdf5();
  Hdf5Id type(H5Dget_type(dataset.id()), H5Tclose);
  if (!type.ok()) {
    // The failure is reported as 0, so its stack entry is dropped here.
    H5Eclear2(H5E_DEFAULT);
    return 0;
  }
  if (H5Tget_class(type.get()) != H5T_FLOAT) return 0;
  const std::size_t size = H5Tget_size(type.get());
  // Only 4 and 8 are reported; a 2-byte float gives 0, just like an integer type.
  return size == 4 || size == 8 ? size : 0;
}

}  // namespace dataloft
