#pragma once
// Incremental gzip decoding (one or more members): the agent decodes answer
// bodies with it, and a download that keeps gzip bytes as published checks
// with it that they form whole members.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sl_nexrad::s3 {

/// Decodes a gzip body as it arrives. Decoded bytes go to the output
/// function in chunks; when it returns false decoding stops.
class GzipStream {
 public:
  /// Receives decoded bytes; returning false stops decoding.
  using Output = std::function<bool(std::string_view)>;

  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  enum class Step { more, stopped, failed };

  /// Decodes the next compressed bytes. `failed` leaves the reason in error().
  Step feed(std::string_view in, const Output& out);
  /// Whether the body may end here (not inside a member); else error() says why.
  /// Each member's trailer (its CRC-32 and length) is checked as it ends.
  bool finish();
  /// Whole members decoded so far.
  std::uint64_t members() const;
  const std::string& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace sl_nexrad::s3
