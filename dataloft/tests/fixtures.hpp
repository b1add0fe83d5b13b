#pragma once
// Small netCDF and HDF5 files written in the test through the C interfaces.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <netcdf.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dataloft_fixtures {

/// Fails the test when a netCDF call did not succeed.
inline void nc_ok(int status, const char* what) {
  EXPECT_EQ(status, NC_NOERR) << what << ": " << nc_strerror(status);
}
#define NC_OK(call) ::dataloft_fixtures::nc_ok((call), #call)
#define H5_OK(call) EXPECT_GE((call), 0) << #call

/// Creates a netCDF file of the given create mode, lets `define` add
/// dimensions, variables and attributes, then `fill` write values.
inline void write_netcdf(const std::filesystem::path& path, int cmode,
                         const std::function<void(int)>& define,
                         const std::function<void(int)>& fill = {}) {
  int ncid = -1;
  NC_OK(nc_create(path.c_str(), cmode | NC_CLOBBER, &ncid));
  define(ncid);
  NC_OK(nc_enddef(ncid));
  if (fill) fill(ncid);
  NC_OK(nc_close(ncid));
}

/// The usual small file: dimensions x = 3 and an unlimited rec with no
/// records, temp(x) as floats 1.5, 2.5, 3.5, a record variable series(rec),
/// a scalar "answer" = 42 and a global "title" = "demo".
inline void write_small(const std::filesystem::path& path, int cmode) {
  int x = -1, rec = -1, temp = -1, series = -1, answer = -1;
  write_netcdf(
      path, cmode,
      [&](int ncid) {
        NC_OK(nc_def_dim(ncid, "x", 3, &x));
        NC_OK(nc_def_dim(ncid, "rec", NC_UNLIMITED, &rec));
        NC_OK(nc_def_var(ncid, "temp", NC_FLOAT, 1, &x, &temp));
        NC_OK(nc_def_var(ncid, "series", NC_DOUBLE, 1, &rec, &series));
        NC_OK(nc_def_var(ncid, "answer", NC_INT, 0, nullptr, &answer));
        NC_OK(nc_put_att_text(ncid, NC_GLOBAL, "title", 4, "demo"));
      },
      [&](int ncid) {
        const float values[] = {1.5f, 2.5f, 3.5f};
        NC_OK(nc_put_var_float(ncid, temp, values));
        const int a = 42;
        NC_OK(nc_put_var_int(ncid, answer, &a));
      });
}

/// An HDF5 file built by `build` on the open file id.
inline void write_hdf5(const std::filesystem::path& path, const std::function<void(hid_t)>& build) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  build(file);
  H5_OK(H5Fclose(file));
}

/// A dataset of the file type `file_type` and shape `dims`, written from
/// `data` of the memory type `mem_type` with the creation list `dcpl`.
inline void add_dataset(hid_t loc, const char* name, hid_t file_type, hid_t mem_type,
                        const std::vector<hsize_t>& dims, const void* data,
                        hid_t dcpl = H5P_DEFAULT) {
  hid_t space = dims.empty()
                    ? H5Screate(H5S_SCALAR)
                    : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  hid_t dataset = H5Dcreate2(loc, name, file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  EXPECT_GE(dataset, 0) << name;
  if (data) {
    H5_OK(H5Dwrite(dataset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
  }
  H5Dclose(dataset);
  H5Sclose(space);
}

/// Opens a dataset of a file for a direct read test; closes both with the object.
class OpenDataset {
 public:
  OpenDataset(const std::filesystem::path& path, const char* name) {
    file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file_, 0);
    dataset_ = H5Dopen2(file_, name, H5P_DEFAULT);
    EXPECT_GE(dataset_, 0) << name;
  }
  ~OpenDataset() {
    if (dataset_ >= 0) H5Dclose(dataset_);
    if (file_ >= 0) H5Fclose(file_);
  }
  OpenDataset(const OpenDataset&) = delete;
  OpenDataset& operator=(const OpenDataset&) = delete;
  hid_t get() const { return dataset_; }

 private:
  hid_t file_ = -1;
  hid_t dataset_ = -1;
};

/// A netCDF-4 file written through HDF5 alone, holding what the netCDF
/// reader cannot read but the HDF5 datasets can:
/// - "rec": five 32-bit floats `rec` stored as a dimension without a
///   variable, so the netCDF reader shows no variable of that name;
/// - "v" (five 32-bit floats 1..5) and "c" (five 64-bit integers) attached
///   to the dimension scale "x" of length 10, so the netCDF reader asks for
///   more values than the datasets hold and fails.
inline void write_hdf5_only(const std::filesystem::path& path, const std::vector<float>& rec) {
  write_hdf5(path, [&](hid_t file) {
    add_dataset(file, "x", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {10}, nullptr);
    add_dataset(file, "rec", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {rec.size()}, rec.data());
    const float v[] = {1, 2, 3, 4, 5};
    add_dataset(file, "v", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {5}, v);
    const long long c[] = {1, 2, 3, 4, 5};
    add_dataset(file, "c", H5T_STD_I64LE, H5T_NATIVE_LLONG, {5}, c);
    hid_t x = H5Dopen2(file, "x", H5P_DEFAULT);
    hid_t r = H5Dopen2(file, "rec", H5P_DEFAULT);
    hid_t dv = H5Dopen2(file, "v", H5P_DEFAULT);
    hid_t dc = H5Dopen2(file, "c", H5P_DEFAULT);
    H5_OK(H5DSset_scale(x, "x"));
    H5_OK(H5DSset_scale(r, "This is a netCDF dimension but not a netCDF variable.         5"));
    H5_OK(H5DSattach_scale(dv, x, 0));
    H5_OK(H5DSattach_scale(dc, x, 0));
    for (hid_t id : {x, r, dv, dc}) H5Dclose(id);
  });
}

}  // namespace dataloft_fixtures
