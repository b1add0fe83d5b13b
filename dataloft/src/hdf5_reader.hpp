#pragma once
// The few HDF5 operations the library needs, with the reader's failure
// texts taken from its error stack.

#include <hdf5.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataloft/file.hpp"
#include "handles.hpp"

namespace dataloft {

/// Turns automatic error printing off and dynamic plugin loading off, so a
/// file can never make the process print or load code. Cheap; called
/// before every HDF5 operation that starts from outside input.
void quiet_hdf5();

/// The reader's text for the failure just reported, and clears the stack.
std::string hdf5_error_text();

/// An HDF5 object id closed with the given function.
class Hdf5Id {
 public:
  Hdf5Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hdf5Id() {
    if (id_ >= 0) close_(id_);
  }
  Hdf5Id(const Hdf5Id&) = delete;
  Hdf5Id& operator=(const Hdf5Id&) = delete;
  Hdf5Id(Hdf5Id&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }

  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

/// Opens a file by path read-only with the options of an open by path; the
/// file id, or the reader's text of the failure.
std::expected<hid_t, std::string> open_hdf5_file_id(const std::string& path);
/// Opens a file by path read-only with the library's chunk cache; null on failure.
std::shared_ptr<const Hdf5Handle> open_hdf5_path(const std::string& path);
/// Opens a private copy of the bytes read-only with the options' chunk
/// cache; the file id, or the reader's text of the failure.
std::expected<hid_t, std::string> open_hdf5_image_id(std::string_view bytes,
                                                     const ReaderOptions& options);
/// Opens a private copy of the bytes; null on failure.
std::shared_ptr<const Hdf5Handle> open_hdf5_bytes(std::string_view bytes,
                                                  const ReaderOptions& options);

/// Opens a dataset of the root group; the reader's text on failure.
std::expected<Hdf5Id, std::string> open_dataset(const Hdf5Handle* file, std::string_view name);
/// The extents of a dataset (empty for a scalar); the reader's text on failure.
std::expected<std::vector<std::uint64_t>, std::string> dataset_shape(hid_t dataset);

}  // namespace dataloft
