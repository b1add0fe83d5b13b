#include "sl_store/atomic.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "sl_store/files.hpp"

namespace sl_store::atomic {

namespace fs = std::filesystem;
using error::io_error;
using error::SlStoreError;

namespace {

// Counts the temporary names made by this process; threads never share one.
std::atomic<std::uint64_t> temp_counter{0};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF). The store sits below the text helpers, so it
// keeps this one check of its own.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// The target's final component when it is an ordinary file name.
std::string ordinary_name(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::optional<std::string> temp_name_prefix(const fs::path& target) {
  const std::string name = ordinary_name(target);
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return "." + name + ".tmp-";
}

fs::path temp_path_for(const fs::path& target) {
  const std::string prefix = temp_name_prefix(target).value_or(".artifact.tmp-");
  const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_seq_cst);
  const std::string temp_name = prefix + std::to_string(::getpid()) + "-" + std::to_string(n);
  if (ordinary_name(target).empty()) return target / temp_name;
  fs::path temp = target;
  temp.replace_filename(temp_name);
  return temp;
}

std::expected<void, SlStoreError> atomic_write_bytes(const fs::path& target,
                                                     std::string_view bytes) {
  auto file = files::AtomicFile::create(target);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace sl_store::atomic
