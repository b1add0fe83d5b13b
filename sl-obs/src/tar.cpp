/*
 * Reads tar archives, plain or gzip-compressed, through a chain of byte readers. A reader over a
 * descriptor or a string can be wrapped by the gzip reader, and TarMembers pulls 512-byte blocks
 * from that chain and hands out the regular members one by one. TarCheck works the other way
 * round: the caller pushes bytes in, in pieces of whatever size, and asks at the end whether the
 * archive was complete. Both read headers through read_header, and both carry a pending long name
 * from an 'L' member to the header that follows it.
 */
#include "sl_obs/tar.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"

namespace sl_obs::tar {

using sl_nexrad::s3::fail;
namespace text = sl_nexrad::text;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kFirstReservation = 1 << 20;
constexpr std::size_t kFileBuffer = 1 << 16;
constexpr std::size_t kGzipInput = 32768;

// ---- byte readers ----------------------------------------------------------

class FdReader final : public ByteReader {
 public:
  // Takes ownership of the descriptor and closes it on destruction, so copying is deleted: two
  // copies would close the same descriptor twice.
  explicit FdReader(int fd) : fd_(fd), buffer_(kFileBuffer) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
    // With nothing buffered, a request of 64 KiB or more goes straight into the caller's memory
    // and spares a copy. Smaller ones are served from the buffer: one full buffer covers 128
    // header blocks of 512 bytes with a single system call.
    if (begin_ == end_ && size >= buffer_.size()) return raw_read(out, size);
    if (begin_ == end_) {
      auto got = raw_read(buffer_.data(), buffer_.size());
      if (!got) return got;
      begin_ = 0;
      end_ = *got;
    }
    // The count may be less than asked for, because the buffered rest is handed out without
    // reading more. When raw_read gave 0, end_ equals begin_ and this returns 0, the sign for the
    // end of the stream.
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    return n;
  }

 private:
  std::expected<std::size_t, std::string> raw_read(char* out, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, out, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that interrupts the call before data arrives is no failure, so the read is simply
      // repeated.
      if (errno != EINTR) return std::unexpected(sl_store::error::os_error_text(errno));
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
    // at_ never passes the end of bytes_, so the subtraction cannot wrap; once the two are equal
    // each read gives 0.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Decompresses gzip members one after another as one continuous stream,
// drawing the compressed bytes through a 32 KiB input buffer. Every failure
// is final.
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(std::unique_ptr<ByteReader> inner)
      : inner_(std::move(inner)), input_(kGzipInput) {
    // 15 asks zlib for the largest window and the added 16 for gzip framing only. A constructor
    // cannot return an error, so a failed start is kept in error_ and the first read reports it.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) error_ = "cannot start the gzip decoder";
  }
  ~GzipReader() override { inflateEnd(&zs_); }
  // zs_ owns decoder state that the destructor frees, so a copy would free it a second time.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is narrower than size_t on 64-bit platforms, so the cap of 1 GiB keeps the cast
    // from cutting the number. A larger request just gets a partial answer.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    // Callers take 0 bytes for the end of the stream, so the rounds go on until at least one byte
    // has come out, the stream has finished or an error is set. A round that only consumes a
    // member's header yields nothing and must not end the read.
    const uInt wanted = zs_.avail_out;
    while (error_.empty() && !finished_ && zs_.avail_out == wanted && wanted > 0) step();
    // An error outranks bytes produced in the same call, and since error_ is never cleared, later
    // reads give it again.
    if (!error_.empty()) return std::unexpected(error_);
    return static_cast<std::size_t>(wanted - zs_.avail_out);
  }

 private:
  // One round: refill the input when it is used up, start the next member
  // after the end of one, inflate.
  void step() {
    if (zs_.avail_in == 0 && !inner_eof_ && !refill()) return;
    // The last member is complete here. Input still at hand begins another member, and no input
    // means that the inner reader is at its end too.
    if (!in_member_) {
      if (zs_.avail_in == 0) {
        finished_ = true;  // the last member ended with the stream
        return;
      }
      // The reset leaves next_in and avail_in alone, so decoding goes on at the byte right behind
      // the previous member.
      inflateReset(&zs_);
      in_member_ = true;
    }
    // Input is still missing after the refill above, so the inner reader has ended with a member
    // open. An empty stream lands here too, because in_member_ starts as true.
    if (zs_.avail_in == 0) {
      error_ = "the gzip stream ends inside a member";
      return;
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) in_member_ = false;
    // Z_BUF_ERROR only says that no progress was possible with the present buffers; the next round
    // may go on from there.
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return;
    error_ = zs_.msg ? zs_.msg : "gzip decoding failed (zlib error " + std::to_string(rc) + ")";
  }

  // Overwrites input_ from its start, so it may run only when avail_in is 0. The end of the inner
  // stream is a success with 0 bytes, and step decides whether the stream may end there.
  bool refill() {
    auto got = inner_->read(input_.data(), input_.size());
    if (!got) {
      error_ = got.error();
      return false;
    }
    if (*got == 0) inner_eof_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
    zs_.avail_in = static_cast<uInt>(*got);
    return true;
  }

  std::unique_ptr<ByteReader> inner_;
  std::vector<char> input_;
  z_stream zs_{};
  bool inner_eof_ = false;
  bool in_member_ = true;  // a stream must hold at least one member
  bool finished_ = false;
  std::string error_;
};

// ---- header fields ---------------------------------------------------------

bool octal_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0; }

// Only NULs at the end go: "ab\0\0" becomes "ab", while "a\0b\0" keeps its inner NUL.
std::string without_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string field_text(std::string_view field) {
  return without_trailing_nuls(text::lossy_utf8(field));
}

bool all_zero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// '0' is the ustar type of a regular file, NUL its older form, and '7' a contiguous file, which is
// read like a regular one.
bool is_regular_type(char type) { return type == '\0' || type == '0' || type == '7'; }

std::unexpected<sl_nexrad::s3::Error> ended_inside_block(std::string_view label, std::size_t got) {
  return fail(std::string(label) + ": the tar stream ended inside a block (" + std::to_string(got) +
              " of 512 bytes)");
}

std::unexpected<sl_nexrad::s3::Error> cut_short(std::string_view label, std::string_view name) {
  return fail(std::string(label) + ": member " + text::quoted(name) +
              " is cut short by the end of the stream");
}

// What a header block that is not an end marker states about its member.
struct Header {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t padded = 0;  // the size rounded up to whole blocks
  char type = 0;
};

// Checks a header block and reads its member's name, size and type. The
// pending long name, if any, names this member and is used up by it,
// whatever the member's type.
Result<Header> read_header(std::string_view block, std::optional<std::string>& pending_long_name,
                           const std::string& label) {
  // The checksum goes first, so that a block which is no header at all is reported as such and not
  // as a bad size.
  if (auto sum = verify_checksum(block, label); !sum) return std::unexpected(sum.error());
  auto size = parse_size(block.substr(124, 12), label);
  if (!size) return std::unexpected(size.error());
  Header h;
  h.type = block[156];
  h.name = pending_long_name ? std::move(*pending_long_name) : entry_name(block);
  // Moving the string out leaves the optional engaged, so without the reset the following member
  // would take a leftover name.
  pending_long_name.reset();
  // Rounding up adds 511, which would wrap to a small number for a size above this bound.
  if (*size > std::numeric_limits<std::uint64_t>::max() - (kBlock - 1)) {
    return fail(label + ": member " + text::quoted(h.name) + " declares " + std::to_string(*size) +
                " bytes, more than a tar stream can hold");
  }
  if (*size > kMaxMemberBytes) {
    return fail(label + ": member " + h.name + " is larger than 536870912 bytes");
  }
  h.size = *size;
  // A size of 1000 gives 1511 / 512 = 2 blocks, so 1024; 1024 stays 1024 and 0 stays 0.
  h.padded = (*size + kBlock - 1) / kBlock * kBlock;
  return h;
}

}  // namespace

// The returned reader owns fd and closes it, so the caller must not close it as well.
std::unique_ptr<ByteReader> fd_reader(int fd) { return std::make_unique<FdReader>(fd); }

std::expected<std::unique_ptr<ByteReader>, int> open_file_reader(
    const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The error is the plain errno value, which leaves the wording of the message to the caller.
  if (fd < 0) return std::unexpected(errno);
  return fd_reader(fd);
}

std::unique_ptr<ByteReader> memory_reader(std::string bytes) {
  return std::make_unique<MemoryReader>(std::move(bytes));
}

// The number ends at the first NUL or space, so "0000644" followed by a NUL reads as 420. A field
// with no text counts as 0, while a lone plus sign or a character outside 0 to 7 gives no value.
std::optional<std::uint64_t> octal_field(std::string_view field) {
  // The explicit length of 2 is needed: without it the view would end at the NUL and hold no
  // characters to look for.
  const std::size_t stop = field.find_first_of(std::string_view("\0 ", 2));
  std::string_view s = field.substr(0, stop);
  while (!s.empty() && octal_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && octal_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return 0;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    // A value up to this bound can be multiplied by 8 and take one more digit of at most 7 without
    // passing 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The top bit of the first byte chooses the form. When it is clear the field is octal text; when
// it is set the other bits are one big-endian binary number, so 0x80, zeros, 0x02, 0x00 reads as 2
// * 256 + 0 = 512.
Result<std::uint64_t> parse_size(std::string_view field, std::string_view label) {
  const auto first = static_cast<unsigned char>(field.empty() ? 0 : field[0]);
  if ((first & 0x80) == 0) {
    auto value = octal_field(field);
    if (!value) return fail(std::string(label) + ": a tar header's size field is not octal");
    return *value;
  }
  std::uint64_t value = first & 0x7F;
  for (std::size_t i = 1; i < field.size(); ++i) {
    // Below 2^56 the value times 256 plus 255 still fits 64 bits; from there on the top bits would
    // be lost.
    if (value >= (std::uint64_t{1} << 56)) {
      return fail(std::string(label) + ": a base-256 size overflows");
    }
    value = value * 256 + static_cast<unsigned char>(field[i]);
  }
  return value;
}

// The eight checksum bytes at offset 148 count as spaces in the sum. Both callers take out
// all-zero blocks before they get here: such a block states 0 but adds up to 8 * 32 = 256 and
// would be refused.
Result<void> verify_checksum(std::string_view block, std::string_view label) {
  const auto stated = octal_field(block.substr(148, 8));
  if (!stated) return fail(std::string(label) + ": a tar header's checksum field is not octal");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (*stated == unsigned_sum) return {};
  // Some old tar programs summed the bytes as signed chars, which differs once a byte is above
  // 127, so that sum is accepted too. A negative sum is ruled out before the cast, which would
  // turn it into a huge number.
  if (signed_sum >= 0 && *stated == static_cast<std::uint64_t>(signed_sum)) return {};
  return fail(std::string(label) + ": a tar header's checksum does not add up (stated " +
              std::to_string(*stated) + ", computed " + std::to_string(unsigned_sum) +
              "); the stream is not a tar archive or is corrupt");
}

// With the ustar magic, a long path is split in two: prefix "data/day" and name "a.bin" give
// "data/day/a.bin". Without the magic the bytes at offset 345 are not read as a prefix.
std::string entry_name(std::string_view block) {
  std::string name = field_text(block.substr(0, 100));
  if (block.substr(257, 5) != "ustar") return name;
  const std::string prefix = field_text(block.substr(345, 155));
  if (prefix.empty()) return name;
  return prefix + "/" + name;
}

TarMembers::TarMembers(std::unique_ptr<ByteReader> reader, std::string label)
    : reader_(std::move(reader)), label_(std::move(label)) {}

std::unique_ptr<ByteReader> gzip_reader(std::unique_ptr<ByteReader> inner) {
  return std::make_unique<GzipReader>(std::move(inner));
}

// The caller states whether the stream is gzip; the bytes are not examined to find out.
TarMembers tar_members(std::unique_ptr<ByteReader> reader, bool gzip, std::string label) {
  if (gzip) reader = gzip_reader(std::move(reader));
  return TarMembers(std::move(reader), std::move(label));
}

// A failure is handed out once, and after it, as after the end marker, further calls give nothing.
// Going on would parse a block from an unknown place in the stream as a header.
std::optional<Result<TarMember>> TarMembers::next() {
  if (done_) return std::nullopt;
  auto outcome = next_member();
  if (outcome && !outcome->has_value()) done_ = true;
  return outcome;
}

// Readers may give less than asked for, so this loops until the buffer is full. A result below
// size therefore means that the stream has ended; after an error the bytes read so far are not
// reported.
std::expected<std::size_t, std::string> TarMembers::read_full(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = reader_->read(buffer + got, size - got);
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Reads a member's data and padding. The first reservation is at most 1 MiB
// so that a damaged size cannot reserve memory the stream never fills; the
// buffer then grows with the data that arrives.
Result<std::string> TarMembers::read_data(std::uint64_t padded, const std::string& name) {
  std::string data;
  try {
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(padded, kFirstReservation)));
    // Each round reads at most 1 MiB: 2.5 MiB arrive as 1, 1 and 0.5. The string is grown before
    // the read and then cut back to what came, so its size always counts real data.
    while (data.size() < padded) {
      const std::size_t old = data.size();
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(padded - old, kFirstReservation));
      data.resize(old + want);
      auto got = read_full(data.data() + old, want);
      if (!got) return fail(label_ + ": reading the tar stream: " + got.error());
      data.resize(old + *got);
      if (*got < want) return cut_short(label_, name);
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary error of this archive instead of an exception that
    // leaves next.
    return fail(label_ + ": reading the tar stream: out of memory for the member's data");
  }
  return data;
}

// Loops until a regular member turns up. Data of other members is read all the same, because the
// next header starts right behind its padding.
std::optional<Result<TarMember>> TarMembers::next_member() {
  for (;;) {
    char buffer[kBlock];
    auto got = read_full(buffer, kBlock);
    if (!got) return fail(label_ + ": reading the tar stream: " + got.error());
    if (*got == 0) return std::nullopt;  // no end marker: the archive ends at a block boundary
    if (*got < kBlock) return ended_inside_block(label_, *got);
    const std::string_view block(buffer, kBlock);
    if (all_zero(block)) {
      done_ = true;  // the end marker; nothing behind it is read
      return std::nullopt;
    }
    auto header = read_header(block, pending_long_name_, label_);
    if (!header) return std::unexpected(header.error());
    auto data = read_data(header->padded, header->name);
    if (!data) return std::unexpected(data.error());
    // Cuts the padding off: a member of 1000 bytes was read as 1024.
    data->resize(static_cast<std::size_t>(header->size));
    if (is_regular_type(header->type)) return TarMember{std::move(header->name), std::move(*data)};
    if (header->type == 'L') pending_long_name_ = field_text(*data);
  }
}

// ---- whole-archive check -----------------------------------------------------

TarCheck::TarCheck(std::string label) : label_(std::move(label)) { block_.reserve(kBlock); }

// A header block or a member's data may be split over several calls; block_, data_left_ and
// keep_left_ carry the position between them. The first failure is kept and returned from then on,
// and bytes behind the second end block are ignored.
Result<void> TarCheck::feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  while (!bytes.empty() && end_blocks_ < 2) {
    if (data_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
      // keep_left_ counts the name without its padding. For a long name of 120 bytes data_left_
      // starts at 512 and keep_left_ at 120, so the other 392 bytes are passed over.
      if (keep_left_ > 0) {
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(keep_left_, n));
        long_name_.append(bytes.substr(0, kept));
        keep_left_ -= kept;
      }
      data_left_ -= n;
      bytes.remove_prefix(n);
      if (data_left_ == 0 && in_long_name_) {
        pending_long_name_ = field_text(std::exchange(long_name_, {}));
        in_long_name_ = false;
      }
      continue;
    }
    const std::size_t n = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // The input ran out inside a header block; the part collected so far waits in block_ for the
    // next call.
    if (block_.size() < kBlock) break;
    auto taken = take_block();
    block_.clear();
    if (!taken) {
      failure_ = taken.error();
      return taken;
    }
  }
  return {};
}

// Needs a full block in block_. Unlike TarMembers, which stops at the first all-zero block, this
// wants two in a row.
Result<void> TarCheck::take_block() {
  if (all_zero(block_)) {
    ++end_blocks_;
    return {};
  }
  if (end_blocks_ > 0) {
    return fail(label_ + ": the tar stream's first end-of-archive block is followed by a header");
  }
  auto header = read_header(block_, pending_long_name_, label_);
  if (!header) return std::unexpected(header.error());
  member_ = std::move(header->name);
  data_left_ = header->padded;
  in_long_name_ = header->type == 'L';
  keep_left_ = in_long_name_ ? header->size : 0;
  // An empty long name brings no data, so the branch in feed that would store it is not reached.
  if (in_long_name_ && data_left_ == 0) pending_long_name_ = std::string();
  return {};
}

// The order picks the most exact message: inside a member's data, inside a header block, or at a
// block boundary without both end blocks.
Result<void> TarCheck::finish() const {
  if (failure_) return std::unexpected(*failure_);
  if (end_blocks_ == 2) return {};
  if (data_left_ > 0) return cut_short(label_, member_);
  if (!block_.empty()) return ended_inside_block(label_, block_.size());
  return fail(label_ + ": the tar stream ends before its two end-of-archive blocks");
}

}  // namespace sl_obs::tar
