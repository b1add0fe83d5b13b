/*
 * Decodes a gzip body that arrives in pieces, hands the plain bytes to a callback, and accepts
 * several members one after another. The zlib state and the mid-member flag carry over from one
 * feed to the next, so a member may be split at any byte. The caller feeds the pieces in order and
 * then calls finish, which detects a body cut off inside a member.
 */
#include "sl_nexrad/gzip_stream.hpp"

#include <zlib.h>

#include <array>

namespace sl_nexrad::s3 {

struct GzipStream::Impl {
  z_stream zs{};
  bool ready = false;
  bool in_member = false;  // bytes of a member seen since the last member end
  std::uint64_t members = 0;
  std::array<unsigned char, 64 * 1024> buffer{};
};

GzipStream::GzipStream() : impl_(std::make_unique<Impl>()) {
  // The added 16 makes zlib expect a gzip header and trailer instead of its own.
  impl_->ready = inflateInit2(&impl_->zs, 16 + MAX_WBITS) == Z_OK;
}

GzipStream::~GzipStream() {
  if (impl_->ready) inflateEnd(&impl_->zs);
}

GzipStream::Step GzipStream::feed(std::string_view in, const Output& out) {
  Impl& s = *impl_;
  if (!s.ready) {
    error_ = "corrupt gzip data: the decoder could not be set up";
    return Step::failed;
  }
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (s.zs.avail_in > 0) s.in_member = true;
    s.zs.next_out = s.buffer.data();
    s.zs.avail_out = static_cast<uInt>(s.buffer.size());
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    std::size_t produced = s.buffer.size() - s.zs.avail_out;
    if (produced > 0 &&
        !out(std::string_view(reinterpret_cast<const char*>(s.buffer.data()), produced))) {
      return Step::stopped;
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow: start over on the remaining bytes.
      s.in_member = false;
      ++s.members;
      // The reset leaves next_in and avail_in alone, so the next member starts at the first unread
      // byte.
      inflateReset(&s.zs);
      if (s.zs.avail_in == 0) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = std::string("corrupt gzip data: ") + (s.zs.msg ? s.zs.msg : "inflate failed");
      return Step::failed;
    }
    // Done when all input is taken and the output buffer was not filled.
    if (s.zs.avail_in == 0 && s.zs.avail_out != 0) break;
    // No progress is possible without more input; another round would spin.
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  return Step::more;
}

std::uint64_t GzipStream::members() const { return impl_->members; }

bool GzipStream::finish() {
  // A body with no bytes at all passes too, as no member was begun.
  if (!impl_->in_member) return true;
  error_ = "corrupt gzip data: the body ends inside a gzip member";
  return false;
}

}  // namespace sl_nexrad::s3
