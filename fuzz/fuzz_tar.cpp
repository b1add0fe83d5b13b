// The tar member reader over arbitrary bytes: as a plain archive read whole
// and in short uneven reads, and as a gzip stream too when the bytes begin
// with the gzip magic. Every member it yields holds exactly the bytes its
// header declares, within the cap, and short reads change nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sl_obs/tar.hpp"

namespace tar = sl_obs::tar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the bytes in short reads of uneven length, as a pipe might.
class ShortReads : public tar::ByteReader {
 public:
  explicit ShortReads(const std::string& bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, bytes_.size() - pos_, 1 + (calls_++ * 7919) % 613});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

// The names and data of every member, then the failure text if one ended the pass.
std::vector<std::string> read_all(std::unique_ptr<tar::ByteReader> reader, bool gzip) {
  auto members = tar::tar_members(std::move(reader), gzip, "fuzz");
  std::vector<std::string> seen;
  while (auto member = members.next()) {
    if (!*member) {
      seen.push_back(member->error().message);
      break;
    }
    check((*member)->data.size() <= tar::kMaxMemberBytes);
    seen.push_back((*member)->name);
    seen.push_back(std::move((*member)->data));
  }
  check(!members.next().has_value());
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto whole = read_all(tar::memory_reader(bytes), false);
  check(whole == read_all(std::make_unique<ShortReads>(bytes), false));
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto inflated = read_all(tar::memory_reader(bytes), true);
    check(inflated == read_all(std::make_unique<ShortReads>(bytes), true));
  }
  return 0;
}
