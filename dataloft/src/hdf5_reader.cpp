#include "hdf5_reader.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dataloft/file.hpp"

namespace dataloft {

namespace {

// The outermost and innermost descriptions of the error stack.
struct StackWalk {
  std::string outer;
  std::string inner;
};

herr_t collect_error(unsigned n, const H5E_error2_t* err, void* data) {
  auto* walk = static_cast<StackWalk*>(data);
  std::string desc = err && err->desc ? err->desc : "";
  if (n == 0) walk->outer = desc;
  walk->inner = desc;
  return 0;
}

// A file-access list with the library's chunk cache; for an image, the core
// driver over a copy of the bytes.
Hdf5Id access_list(const ReaderOptions& options) {
  Hdf5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!fapl.ok()) return fapl;
  H5Pset_cache(fapl.get(), 0, options.chunk_cache_slots, options.chunk_cache_bytes, 0.75);
  return fapl;
}

}  // namespace

Hdf5Handle::~Hdf5Handle() {
  if (file_ >= 0) H5Fclose(file_);
}

void quiet_hdf5() {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  H5PLset_loading_state(0);
}

std::string hdf5_error_text() {
  StackWalk walk;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &walk);
  H5Eclear2(H5E_DEFAULT);
  if (walk.outer.empty() && walk.inner.empty()) return "unknown HDF5 failure";
  if (walk.outer == walk.inner || walk.inner.empty()) return walk.outer;
  if (walk.outer.empty()) return walk.inner;
  return walk.outer + ": " + walk.inner;
}

std::expected<hid_t, std::string> open_hdf5_file_id(const std::string& path) {
  quiet_hdf5();
  Hdf5Id fapl = access_list(path_reader_options());
  if (!fapl.ok()) return std::unexpected(hdf5_error_text());
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get());
  if (file < 0) return std::unexpected(hdf5_error_text());
  return file;
}

std::shared_ptr<const Hdf5Handle> open_hdf5_path(const std::string& path) {
  auto file = open_hdf5_file_id(path);
  if (!file) return nullptr;
  auto handle = std::make_shared<Hdf5Handle>();
  handle->adopt(*file);
  return handle;
}

std::expected<hid_t, std::string> open_hdf5_image_id(std::string_view bytes,
                                                     const ReaderOptions& options) {
  quiet_hdf5();
  Hdf5Id fapl = access_list(options);
  if (!fapl.ok()) return std::unexpected(hdf5_error_text());
  // The core driver over an image that the fapl copies and the open copies
  // again into memory the reader owns; the caller's bytes are not kept.
  // An empty image is stated as none (no buffer), as the reader asks.
  void* image = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
  if (H5Pset_fapl_core(fapl.get(), 1 << 16, 0) < 0 ||
      H5Pset_file_image(fapl.get(), image, bytes.size()) < 0) {
    return std::unexpected(hdf5_error_text());
  }
  // The core driver takes two in-memory files of the same name for one
  // file, so each image gets a name of its own.
  static std::atomic<std::uint64_t> images{0};
  const std::string name = "dataloft-image-" + std::to_string(images.fetch_add(1));
  hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl.get());
  if (file < 0) return std::unexpected(hdf5_error_text());
  return file;
}

std::shared_ptr<const Hdf5Handle> open_hdf5_bytes(std::string_view bytes,
                                                  const ReaderOptions& options) {
  auto file = open_hdf5_image_id(bytes, options);
  if (!file) return nullptr;
  auto handle = std::make_shared<Hdf5Handle>();
  handle->adopt(*file);
  return handle;
}

std::expected<Hdf5Id, std::string> open_dataset(const Hdf5Handle* file, std::string_view name) {
  if (!file) return std::unexpected("the file has no HDF5 handle");
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected("dataset name holds a NUL byte");
  }
  quiet_hdf5();
  std::string text(name);
  hid_t dataset = H5Dopen2(file->id(), text.c_str(), H5P_DEFAULT);
  if (dataset < 0) return std::unexpected(hdf5_error_text());
  return Hdf5Id(dataset, H5Dclose);
}

std::expected<std::vector<std::uint64_t>, std::string> dataset_shape(hid_t dataset) {
  Hdf5Id space(H5Dget_space(dataset), H5Sclose);
  if (!space.ok()) return std::unexpected(hdf5_error_text());
  H5S_class_t kind = H5Sget_simple_extent_type(space.get());
  if (kind == H5S_SCALAR) return std::vector<std::uint64_t>{};
  if (kind != H5S_SIMPLE) return std::unexpected("dataspace is neither scalar nor simple");
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return std::unexpected(hdf5_error_text());
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
    return std::unexpected(hdf5_error_text());
  }
  return std::vector<std::uint64_t>(dims.begin(), dims.end());
}

}  // namespace dataloft
