// The strict fetch-record reader over arbitrary bytes: the JSON cursor skips
// the text as one value, then the bytes are written as a record file and
// read back by the IGRA2, NDBC and AMV intake of `table --fetch-record`. Only
// a clean refusal naming the file, or two time lookups, may come out.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "amv/fetch_record.hpp"
#include "sl_obs/igra2/fetch_intake.hpp"
#include "sl_obs/ndbc/fetch_intake.hpp"
#include "sl_obs/record_reader.hpp"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Where the record file goes: memory-backed when the system has it, since a
// disk file rewritten per input slows the run twentyfold.
fs::path scratch_root() {
  std::error_code ignored;
  return fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// One record file per fuzzing process, in a directory removed when it ends.
struct RecordFile {
  fs::path dir = scratch_root() / ("sl-fuzz-record-" + std::to_string(getpid()));
  fs::path path = dir / "fetch.json";
  RecordFile() { fs::create_directories(dir); }
  ~RecordFile() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const fs::path& record_path() {
  static const RecordFile file;
  return file.path;
}

// Every refusal names the file it refused.
template <class T>
void check_refusal(const sl_obs::fetch_intake::Result<T>& read) {
  if (!read) check(read.error().message.find(record_path().string()) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    sl_obs::record::Reader reader(text);
    if (reader.skip()) (void)reader.finish();
  }
  {
    std::ofstream out(record_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  check_refusal(sl_obs::igra2::read_fetch_record(record_path()));
  check_refusal(sl_obs::ndbc::read_fetch_record(record_path()));
  check_refusal(sl_amv::read_fetch_record(record_path()));
  return 0;
}
