// Test-only: a decode run that stops just before one of its renames, so
// that a test can end it there with a signal and look at what is left.
//
//   paused_decode OUTPUT_DIR N MARKER SDR GEO [SDR GEO ...]
//
// Before the rename numbered N (counting from 0) it creates the file
// MARKER and waits for a signal; a run that never gets there ends as
// sl_atms decode does (0, or 2 with the message on standard error). Its
// children are this program itself, as sl_atms's are.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/decode.hpp"
#include "sl_store/cleanup.hpp"

int main(int argc, char** argv) {
  if (sl_atms::is_worker_call(argc, argv)) return sl_atms::worker_main(argc, argv);
  sl_store::cleanup::install_signal_handlers();
  if (argc < 6 || argc % 2 != 0) {
    std::fputs("usage: paused_decode OUTPUT_DIR N MARKER SDR GEO [SDR GEO ...]\n", stderr);
    return 2;
  }
  const std::string_view n(argv[2]);
  std::size_t pause_at = 0;
  if (std::from_chars(n.data(), n.data() + n.size(), pause_at).ec != std::errc()) return 2;
  const std::string marker = argv[3];
  std::vector<sl_atms::Pair> pairs;
  for (int i = 4; i + 1 < argc; i += 2) pairs.emplace_back(argv[i], argv[i + 1]);

  sl_atms::DecodeSettings settings;
  settings.worker.program = "/proc/self/exe";
  std::size_t renames = 0;
  settings.before_rename = [&](const std::string&) {
    if (renames++ != pause_at) return;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    for (;;) ::pause();
  };
  const sl_atms::ToolStamp stamp{"sl_atms", std::string(40, '0')};
  auto record = sl_atms::decode(argv[1], pairs, stamp, settings);
  if (!record) {
    std::fprintf(stderr, "%s\n", record.error().message.c_str());
    return 2;
  }
  return 0;
}
