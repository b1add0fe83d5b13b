#pragma once
// SHA-256 in the one form every record uses: 64 lower-case hex digits.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sl_nexrad::s3 {

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view bytes);

/// Whether the text has the form hex_sha256 gives: exactly 64 digits 0-9
/// and a-f. A digest read from outside (a sidecar, a notification) is used
/// only then, since its first characters go unquoted into the CSV.
bool is_hex_sha256(std::string_view text);

/// SHA-256 of a file's bytes, read in pieces of 1 MiB as they arrive, or the
/// errno of the failing open or read.
std::expected<std::string, int> sha256_file(const std::filesystem::path& path);

/// Incremental SHA-256 for data that is streamed rather than held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  /// The digest of everything fed so far as 64 lower-case hex digits; the
  /// hasher is spent afterwards.
  std::string hex_final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_nexrad::s3
