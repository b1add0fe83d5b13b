// sl_amv_reader: the contained reader of sl_amv. It holds the netCDF and
// HDF5 reading of the granules of a table run and runs only as the child
// sl_amv starts for it (sl_store::child); sl_amv itself never maps
// libnetcdf or libhdf5.

#include <cstdio>

#include "granule_worker.hpp"
#include "sl_store/child.hpp"

int main(int argc, char** argv) {
  if (sl_store::child::is_child_call(argc, argv)) {
    return sl_store::child::serve(argc, argv, sl_amv::granule_job);
  }
  std::fputs("sl_amv_reader: the contained reader of sl_amv, started by it alone\n", stderr);
  return 2;
}
