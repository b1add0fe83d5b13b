// The tar member reader over arbitrary bytes: as a plain archive, and as a
// gzip stream too when the bytes begin with the gzip magic. Every member it
// yields holds exactly the bytes its header declares, within the cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sl_obs/tar.hpp"

namespace tar = sl_obs::tar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void read_all(const std::string& bytes, bool gzip) {
  auto members = tar::tar_members(tar::memory_reader(bytes), gzip, "fuzz");
  std::uint64_t total = 0;
  while (auto member = members.next()) {
    if (!*member) break;
    total += (*member)->data.size();
    check((*member)->data.size() <= tar::kMaxMemberBytes);
  }
  check(!gzip ? total <= bytes.size() : true);
  check(!members.next().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  read_all(bytes, false);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) read_all(bytes, true);
  return 0;
}
