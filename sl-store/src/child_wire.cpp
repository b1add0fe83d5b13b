// The frame codec and the descriptor message both sides of a contained
// child share.

#include "child_wire.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "sl_store/child.hpp"

namespace sl_store::child {

void put_u64(std::string& out, std::uint64_t value) {
  // Low byte first on any host: 258 appends 02, 01, then six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t value = 0;
  // Starts at the highest byte, p[7]; without the unsigned cast, a byte of 0x80 or more could
  // sign-extend over those already gathered.
  for (int i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

namespace wire {

bool send_descriptor(int fd) {
  DescriptorMessage m('M');
  msghdr& message = m.message;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  // With MSG_NOSIGNAL a closed peer makes this return false through EPIPE instead of raising
  // SIGPIPE.
  while ((sent = ::sendmsg(kRequestFd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == 1;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a sign, a tail as in "12x" and overflow all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace wire

}  // namespace sl_store::child
