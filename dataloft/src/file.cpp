#include "dataloft/file.hpp"

#include <fcntl.h>
#include <netcdf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dataloft/classic_header.hpp"
#include "dataloft/format.hpp"
#include "dataloft/hdf5_read.hpp"
#include "dataloft/infer.hpp"
#include "dataloft/variable.hpp"
#include "handles.hpp"
#include "hdf5_reader.hpp"
#include "netcdf_reader.hpp"
#include "validate.hpp"

namespace dataloft {

namespace {

// The first (up to 8) bytes of a file, or the errno of the failure.
std::expected<std::string, int> read_head(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string head(8, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

bool is_classic(Format format) { return format != Format::Netcdf4; }

// The refusal of a classic header that declares more than its bytes hold.
std::optional<Error> refused_header(std::string_view image) {
  auto fault = classic_header_fault(image);
  if (!fault) return std::nullopt;
  return Error{Error::Netcdf{NetcdfError{NC_ENOTNC, std::move(*fault)}}};
}

// The header check of a classic file, over a read-only map of the whole
// file: only the header's pages are touched, whatever the file's size. A
// file that is not regular cannot be mapped and is left to the reader,
// which cannot read it by position either.
std::optional<Error> refused_file_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return netcdf_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED) return netcdf_error(map_errno);
  auto refused = refused_header(std::string_view(static_cast<const char*>(map), length));
  ::munmap(map, length);
  return refused;
}

// The path as the reader is given it: absolute, so it is never taken for a
// URL or for one of the reader's remote or Zarr forms.
std::string reader_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return (std::filesystem::path(".") / path).string();
  return full.string();
}

File assemble(std::shared_ptr<const NetcdfHandle> netcdf, std::shared_ptr<const Hdf5Handle> hdf5) {
  auto overrides =
      std::make_shared<const DimensionOverrides>(infer_dimension_overrides(*netcdf, hdf5.get()));
  return File(std::move(netcdf), std::move(hdf5), std::move(overrides));
}

bool uses_override(const ReaderVariable& var, const DimensionOverrides& overrides) {
  for (const ReaderDimension& dim : var.dimensions) {
    if (overrides.contains(dim.name)) return true;
  }
  return false;
}

// The reader's shape for a variable whose lengths were looked up: each
// dimension resolved, then the element limits.
std::optional<Error> check_resolved(const ReaderVariable& var,
                                    const DimensionOverrides& overrides) {
  std::vector<std::uint64_t> shape;
  for (const ReaderDimension& dim : var.dimensions) {
    auto len = resolve_dimension_length(dim, overrides);
    if (!len) return len.error();
    shape.push_back(*len);
  }
  auto count = checked_array_elements(var.name, shape);
  if (!count) return count.error();
  return std::nullopt;
}

// The HDF5 fallback: the dataset of the name through the file's own handle,
// its shape under the limits, then the typed reads.
std::optional<ArrayF64> fallback_read(const Hdf5Handle* hdf5, std::string_view name) {
  if (!hdf5) return std::nullopt;
  auto dataset = open_dataset(hdf5, name);
  if (!dataset) return std::nullopt;
  auto shape = dataset_shape(dataset->get());
  if (!shape || !checked_array_elements(name, *shape)) return std::nullopt;
  auto array = read_hdf5_dataset_as_f64(dataset->get());
  if (!array) return std::nullopt;
  return std::move(*array);
}

// Our own checks of an image, made before any library sees it: a format
// the first bytes name, and a classic header its bytes hold.
std::optional<Error> refused_by_own_checks(std::string_view bytes) {
  auto format = detect_format(bytes);
  if (!format) return netcdf_error(NC_ENOTNC);
  if (is_classic(*format)) return refused_header(bytes);
  return std::nullopt;
}

}  // namespace

ReaderOptions path_reader_options() { return ReaderOptions{67'108'864, 521, true}; }

ReaderOptions bytes_reader_options() { return ReaderOptions{67'108'864, 521, false}; }

File::File(std::shared_ptr<const NetcdfHandle> netcdf, std::shared_ptr<const Hdf5Handle> hdf5,
           std::shared_ptr<const DimensionOverrides> overrides)
    : netcdf_(std::move(netcdf)), hdf5_(std::move(hdf5)), overrides_(std::move(overrides)) {
  if (!overrides_) overrides_ = std::make_shared<const DimensionOverrides>();
}

Result<File> File::open(const std::filesystem::path& path) {
  auto head = read_head(path);
  if (!head) return std::unexpected(netcdf_error(head.error()));
  auto format = detect_format(*head);
  if (!format) return std::unexpected(netcdf_error(NC_ENOTNC));
  if (is_classic(*format)) {
    if (auto refused = refused_file_header(path)) return std::unexpected(std::move(*refused));
  }
  quiet_hdf5();
  std::string target = reader_path(path);
  auto netcdf = open_netcdf_path(target, path_reader_options());
  if (!netcdf) return std::unexpected(netcdf_error(netcdf.error()));
  // Classic data carries no HDF5 signature, so only netCDF-4 gets a second handle.
  std::shared_ptr<const Hdf5Handle> hdf5;
  if (*format == Format::Netcdf4) hdf5 = open_hdf5_path(target);
  return assemble(std::move(*netcdf), std::move(hdf5));
}

Result<File> File::from_bytes(std::string_view bytes) {
  return from_bytes(bytes, bytes_reader_options());
}

bool File::refused_before_the_libraries(std::string_view bytes) {
  return refused_by_own_checks(bytes).has_value();
}

Result<File> File::from_bytes(std::string_view bytes, const ReaderOptions& options) {
  if (auto refused = refused_by_own_checks(bytes)) return std::unexpected(std::move(*refused));
  const auto format = detect_format(bytes);
  quiet_hdf5();
  auto netcdf = open_netcdf_bytes(bytes, options);
  if (!netcdf) return std::unexpected(netcdf_error(netcdf.error()));
  std::shared_ptr<const Hdf5Handle> hdf5;
  if (*format == Format::Netcdf4) hdf5 = open_hdf5_bytes(bytes, options);
  return assemble(std::move(*netcdf), std::move(hdf5));
}

Result<ArrayF64> File::read_array_f64(std::string_view name) const {
  // A failed lookup is dropped: the read below reports the reader's error.
  if (auto var = lookup_variable(netcdf_->id(), name)) {
    if (auto refused = check_resolved(*var, *overrides_)) return std::unexpected(*refused);
    if (uses_override(*var, *overrides_)) {
      if (auto refused = validate_overridden(hdf5_.get(), name)) {
        return std::unexpected(*refused);
      }
    }
  }
  auto read = read_variable(netcdf_->id(), name);
  if (read || !read.error().as<Error::Netcdf>()) return read;
  if (auto fallback = fallback_read(hdf5_.get(), name)) return std::move(*fallback);
  return read;
}

Result<std::vector<double>> File::read_f64(std::string_view name) const {
  auto array = read_array_f64(name);
  if (!array) return std::unexpected(array.error());
  return std::move(array->values);
}

std::optional<Attribute> File::attribute(std::string_view name) const {
  auto found = read_attribute(netcdf_->id(), NC_GLOBAL, name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<Dimension> File::dimension(std::string_view name) const {
  auto dim = lookup_dimension(netcdf_->id(), name);
  if (!dim) return std::nullopt;
  auto built = Dimension::try_from(*dim, *overrides_);
  if (!built) return std::nullopt;
  return std::move(*built);
}

std::optional<Variable> File::variable(std::string_view name) const {
  int varid = -1;
  auto var = lookup_variable(netcdf_->id(), name, &varid);
  if (!var) return std::nullopt;
  auto attributes = variable_attributes(netcdf_->id(), varid);
  if (!attributes) return std::nullopt;
  auto built = Variable::try_from_reader(netcdf_, hdf5_, overrides_, *var, std::move(*attributes));
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace dataloft
