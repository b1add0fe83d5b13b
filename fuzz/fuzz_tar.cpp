// The tar member reader over arbitrary bytes: as a plain archive read whole
// and in short uneven reads, and as a gzip stream too when the bytes begin
// with the gzip magic. Every member it yields holds exactly the bytes its
// header declares, within the cap, and short reads change nothing. The
// whole-archive check, fed the plain bytes in uneven pieces, agrees with
// the reader: it fails as the reader fails, and what it passes reads whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

// The failure that ends a plain pass over the bytes, or empty.
std::string pass_failure(const std::string& bytes) {
  auto members = tar::tar_members(tar::memory_reader(bytes), false, "fuzz");
  while (auto member = members.next()) {
    if (!*member) return member->error().message;
  }
  return {};
}

// The check's verdict on the bytes in uneven pieces: empty when whole.
std::string check_failure(const std::string& bytes) {
  tar::TarCheck walk("fuzz");
  std::string_view rest(bytes);
  for (std::size_t calls = 0; !rest.empty(); ++calls) {
    const std::size_t n = std::min(rest.size(), 1 + (calls * 7919) % 1031);
    if (auto fed = walk.feed(rest.substr(0, n)); !fed) {
      check(walk.finish().error() == fed.error());
      return fed.error().message;
    }
    rest.remove_prefix(n);
  }
  auto finished = walk.finish();
  return finished ? std::string() : finished.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto whole = read_all(tar::memory_reader(bytes), false);
  check(whole == read_all(std::make_unique<ShortReads>(bytes), false));
  const std::string failed = pass_failure(bytes);
  const std::string checked = check_failure(bytes);
  if (!failed.empty()) check(checked == failed);
  if (checked.empty()) check(failed.empty());
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto inflated = read_all(tar::memory_reader(bytes), true);
    check(inflated == read_all(std::make_unique<ShortReads>(bytes), true));
  }
  return 0;
}
