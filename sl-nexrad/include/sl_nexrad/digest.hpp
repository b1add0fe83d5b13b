#pragma once
// SHA-256 in the one form every record uses: 64 lower-case hex digits.

#include <memory>
#include <string>
#include <string_view>

namespace sl_nexrad::s3 {

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view bytes);

/// Whether the text has the form hex_sha256 gives: exactly 64 lower-case
/// hexadecimal digits. A digest taken from outside (a sidecar, a notification)
/// is used only in this form, since it goes unquoted into tables.
bool is_hex_sha256(std::string_view text);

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
