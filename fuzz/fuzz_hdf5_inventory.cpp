// Any bytes as an HDF5 file: opened from memory, walked into an inventory
// and rendered as JSON, and every dataset it lists read by the three
// granule reads (with a small element cap, so the sanitizers' memory stays
// low). After each input no HDF5 object may be left open.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sl_atms/inventory.hpp"
#include "sl_atms/reads.hpp"

// libhdf5 1.10 leaks some of its own free-list blocks on the error paths of
// damaged object headers. Those blocks are allocated inside the library and
// are not ours to free, so leaks whose stacks pass through it are skipped;
// the open-object check below still catches every handle we fail to close.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

// A damaged length in a file makes libhdf5 ask malloc for absurd sizes; it
// handles a null answer as a read error, which is what production sees.
// (An absurd allocation of ours still fails: operator new throws.)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::vector<unsigned char> bytes(data, data + size);
    sl_atms::Result<sl_atms::OpenedHdf5> opened = sl_atms::open_hdf5_bytes(std::move(bytes), "fuzz.h5");
    if (opened) {
      sl_atms::Result<sl_atms::Inventory> record =
          sl_atms::inventory_of(opened->file, "fuzz.h5", sl_atms::ToolStamp{});
      if (record) {
        (void)sl_atms::pretty(record->to_json());
        constexpr std::uint64_t kCap = 1 << 20;
        for (const sl_atms::DatasetRecord& dataset : record->datasets) {
          (void)sl_atms::read_counts(opened->file, dataset.path, kCap);
          (void)sl_atms::read_f32(opened->file, dataset.path, kCap);
          (void)sl_atms::read_i64(opened->file, dataset.path, kCap);
        }
      }
    }
  }
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) std::abort();
  return 0;
}
