#pragma once
// Reading a tar archive, plain or gzip-compressed, one regular-file member at
// a time: strictly forward, never seeking, holding one member's data at most.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"

namespace sl_obs::tar {

using sl_nexrad::s3::Result;

/// The largest member, in bytes, that the reader holds in memory.
inline constexpr std::uint64_t kMaxMemberBytes = 536870912;

/// A forward source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// Reads up to `size` bytes into `buffer`: the count read, 0 only at the
  /// end of the stream, or the text of the failure.
  virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
};

/// A buffered reader of an open file descriptor, which it owns and closes.
std::unique_ptr<ByteReader> fd_reader(int fd);
/// Opens `path` for reading as a buffered reader, or returns the errno.
std::expected<std::unique_ptr<ByteReader>, int> open_file_reader(const std::filesystem::path& path);
/// A reader over bytes held in memory.
std::unique_ptr<ByteReader> memory_reader(std::string bytes);
/// The gzip decoder over `inner` (every member of a multi-member stream),
/// as tar_members takes it for a gzip archive.
std::unique_ptr<ByteReader> gzip_reader(std::unique_ptr<ByteReader> inner);
/// `inner` read on a thread of its own, at most kReadAheadChunks chunks of
/// kReadAheadChunkBytes ahead of the caller, so that the work of `inner`
/// (gzip decoding) overlaps what the caller does with the bytes; `inner`
/// itself when no thread can be had. Gives what `inner` gives, its failure
/// text included, in the same order.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner);
inline constexpr std::size_t kReadAheadChunkBytes = std::size_t{1} << 20;
inline constexpr std::size_t kReadAheadChunks = 4;

/// One regular-file member of an archive.
struct TarMember {
  std::string name;  ///< its path inside the archive, as the headers state it
  std::string data;  ///< exactly as many bytes as its header declares
};

/// One pass over one archive. The first failure or the end marker ends it.
class TarMembers {
 public:
  TarMembers(std::unique_ptr<ByteReader> reader, std::string label);

  /// The next regular-file member, or a failure whose message begins with
  /// the label, or nullopt at the end. After the end marker or a failure
  /// every further call returns nullopt without reading.
  std::optional<Result<TarMember>> next();

 private:
  std::optional<Result<TarMember>> next_member();
  Result<std::string> read_data(std::uint64_t padded, const std::string& name);
  std::expected<std::size_t, std::string> read_full(char* buffer, std::size_t size);

  std::unique_ptr<ByteReader> reader_;
  std::string label_;
  std::optional<std::string> pending_long_name_;
  bool done_ = false;
};

/// Whether bytes handed over as they arrive form a whole tar archive: every
/// header checks out as for TarMembers, every member's data and padding are
/// there, and the two zero blocks that end an archive follow (what comes
/// after them is not looked at). Holds one header block and a pending long
/// name at most, never a member's data.
class TarCheck {
 public:
  /// `label` begins every message, as for TarMembers.
  explicit TarCheck(std::string label);

  /// Takes the next bytes of the stream. The first failure (TarMembers'
  /// texts for a bad header) is returned again by every later call.
  Result<void> feed(std::string_view bytes);
  /// Whether the stream may end here; else "{label}: member {:?} is cut short
  /// by the end of the stream", "{label}: the tar stream ended inside a block
  /// ({} of 512 bytes)" or "{label}: the tar stream ends before its two
  /// end-of-archive blocks".
  Result<void> finish() const;

 private:
  Result<void> take_block();

  std::string label_;
  std::string block_;  ///< the header block being gathered
  std::optional<std::string> pending_long_name_;
  std::string member_;           ///< the member whose data is passing
  std::uint64_t data_left_ = 0;  ///< its data and padding still to come
  bool in_long_name_ = false;    ///< it is a long-name member ...
  std::uint64_t keep_left_ = 0;  ///< ... whose name bytes still to come are kept
  std::string long_name_;
  int end_blocks_ = 0;  ///< zero blocks seen, at most 2
  std::optional<sl_nexrad::s3::Error> failure_;
};

/// The members of the archive that `reader` yields, decompressed first when
/// `gzip` is set (several gzip members in a row read as one stream). Cannot
/// fail itself: a stream that is not gzip fails the first `next`.
TarMembers tar_members(std::unique_ptr<ByteReader> reader, bool gzip, std::string label);

/// The member name a 512-byte header block states: the name field (invalid
/// UTF-8 replaced, trailing NULs removed), joined after the ustar prefix and
/// a slash when the magic is "ustar" and the prefix is not empty.
std::string entry_name(std::string_view block);

/// The size field read as octal or base-256; fails with "{label}: a tar
/// header's size field is not octal" or "{label}: a base-256 size overflows".
Result<std::uint64_t> parse_size(std::string_view field, std::string_view label);

/// The octal number a header field holds (up to its first NUL or blank,
/// surrounding white space removed; nothing left reads as 0), or nullopt
/// when the field is not octal.
std::optional<std::uint64_t> octal_field(std::string_view field);

/// Whether the block's checksum field equals its unsigned or its signed byte
/// sum; fails with the label and the reason otherwise.
Result<void> verify_checksum(std::string_view block, std::string_view label);

}  // namespace sl_obs::tar
