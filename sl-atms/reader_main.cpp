// sl_atms_reader: the contained reader of sl_atms. It holds the HDF5
// reading of inventory and decode, and runs only as the child sl_atms
// starts for it (sl_store::child); sl_atms itself never maps libhdf5.

#include <cstdio>

#include "sl_atms/worker.hpp"

int main(int argc, char** argv) {
  if (sl_atms::is_worker_call(argc, argv)) return sl_atms::worker_main(argc, argv);
  std::fputs("sl_atms_reader: the contained reader of sl_atms, started by it alone\n", stderr);
  return 2;
}
