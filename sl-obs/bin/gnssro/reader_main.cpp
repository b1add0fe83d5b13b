// sl_gnssro_reader: the contained reader of sl_gnssro. It holds the netCDF
// and HDF5 reading of the table routes (L2a files, tarball members) and
// runs only as the child sl_gnssro starts for it (sl_store::child);
// sl_gnssro itself never maps libnetcdf or libhdf5.

#include <cstdio>

#include "sl_store/child.hpp"
#include "worker.hpp"

int main(int argc, char** argv) {
  if (sl_store::child::is_child_call(argc, argv)) {
    return sl_store::child::serve(argc, argv, sl_gnssro::worker_job);
  }
  std::fputs("sl_gnssro_reader: the contained reader of sl_gnssro, started by it alone\n", stderr);
  return 2;
}
