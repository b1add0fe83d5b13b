// Any bytes as an HDF5 file: opened from memory, walked into an inventory
// and rendered as JSON. After each input no HDF5 object may be left open.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sl_atms/inventory.hpp"

// libhdf5 1.10 leaks some of its own free-list blocks on the error paths of
// damaged object headers. Those blocks are allocated inside the library and
// are not ours to free, so leaks whose stacks pass through it are skipped;
// the open-object check below still catches every handle we fail to close.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::vector<unsigned char> bytes(data, data + size);
    sl_atms::Result<sl_atms::OpenedHdf5> opened = sl_atms::open_hdf5_bytes(std::move(bytes), "fuzz.h5");
    if (opened) {
      sl_atms::Result<sl_atms::Inventory> record =
          sl_atms::inventory_of(opened->file, "fuzz.h5", sl_atms::ToolStamp{});
      if (record) (void)sl_atms::pretty(record->to_json());
    }
  }
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) std::abort();
  return 0;
}
