#pragma once
// The reader handles a File shares with its variables. Each closes its
// file when the last reference goes.

#include <hdf5.h>

#include <memory>

namespace dataloft {

/// An opened netCDF file; for an open from bytes it also owns the copy the
/// reader reads from, released only after the file is closed.
class NetcdfHandle {
 public:
  NetcdfHandle(int ncid, std::unique_ptr<char[]> memory);
  ~NetcdfHandle();
  NetcdfHandle(const NetcdfHandle&) = delete;
  NetcdfHandle& operator=(const NetcdfHandle&) = delete;

  int id() const { return ncid_; }

 private:
  int ncid_;
  std::unique_ptr<char[]> memory_;
};

/// An opened HDF5 file (by path, or an in-memory image the reader owns).
class Hdf5Handle {
 public:
  Hdf5Handle() = default;
  ~Hdf5Handle();
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;

  /// Takes over an open file id.
  void adopt(hid_t file) { file_ = file; }
  hid_t id() const { return file_; }

 private:
  hid_t file_ = H5I_INVALID_HID;
};

}  // namespace dataloft
