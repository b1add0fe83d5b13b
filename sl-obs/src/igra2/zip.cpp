#include "sl_obs/igra2/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "sl_nexrad/text.hpp"

namespace sl_obs::igra2 {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::Error;
using sl_nexrad::s3::fail;

namespace {

constexpr std::string_view kSignature = "PK\x03\x04";
constexpr std::size_t kFixedHeader = 30;
constexpr std::size_t kInflateInput = 32 * 1024;

std::uint32_t le16(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k]));
  };
  return byte(0) | byte(1) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

bool starts_with_signature(std::string_view bytes, std::size_t at) {
  return bytes.size() - at >= 4 && bytes.substr(at, 4) == kSignature;
}

std::unexpected<Error> no_member(std::string_view label) {
  return fail(std::string(label) + ": no zip member found (not a zip, or empty)");
}

std::unexpected<Error> text_too_large(std::string_view label, const ZipLimits& limits) {
  return fail(std::string(label) + ": the text of its members is larger than " +
              std::to_string(limits.text_cap) + " bytes");
}

// What the local header at a position says about its member.
struct LocalHeader {
  bool deferred_sizes = false;  // flag bit 3: sizes in a data descriptor
  std::uint32_t method = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::size_t name_at = 0;
  std::size_t name_len = 0;
  std::size_t data_at = 0;
};

LocalHeader read_header(std::string_view b, std::size_t pos) {
  LocalHeader h;
  h.deferred_sizes = (static_cast<unsigned char>(b[pos + 6]) & 0x08) != 0;
  h.method = le16(b, pos + 8);
  h.compressed = le32(b, pos + 18);
  h.uncompressed = le32(b, pos + 22);
  h.name_at = pos + kFixedHeader;
  h.name_len = le16(b, pos + 26);
  h.data_at = h.name_at + h.name_len + le16(b, pos + 28);
  return h;
}

// Inflates one raw deflate stream into at most `limit` bytes of output.
// A stream that ends early is not an error here: the caller compares the
// length with the declared size.
Result<std::string> inflate_raw(std::string_view in, std::size_t limit, std::size_t hint) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(z.msg ? z.msg : "cannot start inflating");
  std::string out(std::min(limit, std::max<std::size_t>(hint, 64 * 1024)), '\0');
  std::size_t fed = 0, produced = 0;
  std::optional<std::string> failure;
  for (;;) {
    if (z.avail_in == 0 && fed < in.size()) {
      std::size_t n = std::min(kInflateInput, in.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (produced == out.size()) {
      if (out.size() == limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    std::size_t room = z.avail_out;
    int ret = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) break;  // input cut short
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      failure = z.msg ? z.msg : zError(ret);
      break;
    }
  }
  inflateEnd(&z);
  if (failure) return fail(*failure);
  out.resize(produced);
  return out;
}

// The member's bytes as the archive holds them, checked against its header.
Result<std::string> member_data(std::string_view b, const LocalHeader& h, std::string_view label,
                                const std::string& name, const ZipLimits& limits) {
  std::string_view raw = b.substr(h.data_at, h.compressed);
  std::string lead = std::string(label) + ": member " + text::quoted(name);
  if (h.method == 0) return std::string(raw);
  if (h.method != 8) {
    return fail(lead + " uses compression method " + std::to_string(h.method) +
                "; only stored and deflate are read");
  }
  // The declared size only sizes the first buffer, and deflate cannot expand
  // by more than about 1032 to 1, so a false size cannot reserve much.
  std::size_t limit = limits.member_ceiling + 1;
  std::size_t hint =
      std::min<std::size_t>(std::size_t{h.uncompressed} + 1, std::size_t{h.compressed} * 1032 + 1);
  auto out = inflate_raw(raw, limit, hint);
  if (!out) return fail(lead + " will not inflate: " + out.error().message);
  if (out->size() > limits.member_ceiling) {
    return fail(lead + " expands past the " + std::to_string(limits.member_ceiling) +
                "-byte ceiling");
  }
  if (out->size() != h.uncompressed) {
    return fail(lead + " declares " + std::to_string(h.uncompressed) + " bytes and " +
                std::to_string(out->size()) +
                " came out; a member cut short can inflate to a prefix without erroring");
  }
  return out;
}

// Walks the local headers from the first byte and hands each member that is
// not a directory entry to `take`, which may end the walk with a failure.
// Returns the number of members handed over.
template <class Take>
Result<std::size_t> walk_members(std::string_view b, std::string_view label,
                                 const ZipLimits& limits, Take&& take) {
  if (b.size() < kFixedHeader) return no_member(label);
  std::size_t pos = 0, taken = 0;
  while (pos + kFixedHeader <= b.size() && starts_with_signature(b, pos)) {
    LocalHeader h = read_header(b, pos);
    if (h.data_at > b.size()) {
      return fail(std::string(label) + ": a zip local header runs past the end of the file");
    }
    std::string name = text::lossy_utf8(b.substr(h.name_at, h.name_len));
    if (h.deferred_sizes && h.compressed == 0) {
      return fail(std::string(label) + ": member " + text::quoted(name) +
                  " defers its sizes to a data descriptor; this reader takes sizes from the "
                  "local header only");
    }
    if (h.compressed > b.size() - h.data_at) {
      return fail(std::string(label) + ": member " + text::quoted(name) + " declares " +
                  std::to_string(h.compressed) +
                  " compressed bytes and the file holds fewer; the archive object is truncated");
    }
    auto data = member_data(b, h, label, name, limits);
    if (!data) return std::unexpected(data.error());
    pos = h.data_at + h.compressed;
    if (!name.empty() && name.back() == '/') continue;  // a directory entry
    if (auto refused = take(ZipMember{std::move(name), std::move(*data)})) {
      return std::unexpected(*refused);
    }
    ++taken;
  }
  if (taken == 0) return no_member(label);
  return taken;
}

}  // namespace

Result<std::vector<ZipMember>> zip_members(std::string_view bytes, std::string_view label,
                                           const ZipLimits& limits) {
  std::vector<ZipMember> members;
  std::size_t total = 0;
  auto take = [&](ZipMember&& m) -> std::optional<Error> {
    total += m.data.size();
    if (total > limits.text_cap) return text_too_large(label, limits).error();
    members.push_back(std::move(m));
    return std::nullopt;
  };
  if (auto walked = walk_members(bytes, label, limits, take); !walked) {
    return std::unexpected(walked.error());
  }
  return members;
}

Result<std::string> station_file_text(std::string&& bytes, std::string_view label,
                                      const ZipLimits& limits) {
  if (!starts_with_signature(bytes, 0) && text::is_utf8(bytes)) return std::move(bytes);
  return station_file_text(std::string_view(bytes), label, limits);
}

Result<std::string> station_file_text(std::string_view bytes, std::string_view label,
                                      const ZipLimits& limits) {
  if (!starts_with_signature(bytes, 0)) return text::lossy_utf8(bytes);
  // Each member's text is sized against what is left of the cap before it
  // is built (replacement characters take three bytes each), so a member of
  // invalid bytes is refused without ever holding its threefold text; only
  // one member's data is held beside the pieces at any time.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  auto take = [&](ZipMember&& m) -> std::optional<Error> {
    std::size_t room = limits.text_cap - total;
    std::optional<std::string> piece;
    if (text::is_utf8(m.data)) {
      if (m.data.size() <= room) piece = std::move(m.data);
    } else {
      piece = text::lossy_utf8_within(m.data, room);
    }
    if (!piece) return text_too_large(label, limits).error();
    // The text built so far must end with a line feed once the piece is in.
    bool needs_lf =
        piece->empty() ? total == 0 || pieces.back().back() != '\n' : piece->back() != '\n';
    total += piece->size();
    if (needs_lf) {
      if (total == limits.text_cap) return text_too_large(label, limits).error();
      ++total;
    }
    if (!piece->empty()) pieces.push_back(std::move(*piece));
    if (needs_lf) pieces.emplace_back("\n");
    return std::nullopt;
  };
  if (auto walked = walk_members(bytes, label, limits, take); !walked) {
    return std::unexpected(walked.error());
  }
  if (pieces.size() == 1) return std::move(pieces.front());
  if (pieces.size() == 2 && pieces[1] == "\n" && pieces[0].capacity() > pieces[0].size()) {
    pieces[0] += '\n';  // room left by the inflater: no copy of the text
    return std::move(pieces[0]);
  }
  std::string joined;
  joined.reserve(total);
  for (std::string& piece : pieces) {
    joined += piece;
    std::string().swap(piece);
  }
  return joined;
}

}  // namespace sl_obs::igra2
