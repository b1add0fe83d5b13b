// Any bytes as an HDF5 file, through the contained path the program takes:
// the bytes go to a scratch file, and a child of this binary (its own HDF5
// worker, as sl_atms is) builds the inventory and decodes the file as a
// granule pair. libhdf5 may crash the child on damaged bytes; what is
// fuzzed is the parent: it must give a checked answer or one message, and
// leave no child or descriptor behind.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contained.hpp"
#include "sl_atms/inventory.hpp"
#include "sl_atms/worker.hpp"
#include "sl_store/files.hpp"

// The worker role is taken before libFuzzer looks at the arguments; the
// child ends without the exit-time leak check of the fuzzing process.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (sl_atms::is_worker_call(*argc, *argv)) _exit(sl_atms::worker_main(*argc, *argv));
  return 0;
}

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    char dir[] = "/tmp/fuzz-hdf5-inventory-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/input.h5";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& file = scratch_file();
  if (!sl_store::files::write_file(file,
                                   std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  static const int descriptors = fuzz_contained::open_descriptors();
  sl_atms::WorkerSettings worker;
  worker.program = "/proc/self/exe";
  // A child that loops is ended well within libFuzzer's own time-out, so
  // the parent's one-line answer is what gets checked.
  worker.time_limit = std::chrono::seconds(3);

  sl_atms::Result<std::string> text =
      sl_atms::contained_inventory(worker, file, sl_atms::ToolStamp{});
  if (text && !nlohmann::json::accept(*text)) std::abort();
  if (!text && text.error().message.empty()) std::abort();
  sl_atms::Result<sl_atms::Granule> granule =
      sl_atms::contained_granule(worker, file, file, 1 << 20);
  if (granule) {
    const std::uint64_t beams = granule->scans * sl_atms::kBeams;
    if (granule->brightness_temperature.size() != beams * sl_atms::kChannels) std::abort();
    if (granule->latitude.size() != beams || granule->beam_time.size() != beams) std::abort();
  } else if (granule.error().message.empty()) {
    std::abort();
  }

  // Every child was waited for and no pipe end stayed open.
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) std::abort();
  if (fuzz_contained::open_descriptors() != descriptors) std::abort();
  return 0;
}
