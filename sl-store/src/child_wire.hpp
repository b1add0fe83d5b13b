#pragma once
// The wire between a contained child and its parent, as both sides speak
// it: the descriptors the child finds its answer pipe and request socket
// at, the frame head, the frames the component itself sends, and the
// message that carries a memory file's descriptor over the socket.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sl_store::child::wire {

inline constexpr int kAnswerFd = 3;
inline constexpr int kRequestFd = 4;
/// One kind byte and the payload length as 8 little-endian bytes.
inline constexpr std::size_t kHeadBytes = 9;
/// The frame a child sends when its job states what it will hold: the
/// job's running total of stated bytes (u64). The parent's reading takes
/// it out of the answer and widens the job's time by it; the caller never
/// sees it.
inline constexpr char kStatedKind = '\x01';
/// The frame a child sends once, when it starts serving: the CPU time its
/// start took (u64 ms), which no job is charged for. Until it comes, only
/// the backstop holds the child.
inline constexpr char kStartedKind = '\x02';
/// A memory file the parent maps must never shrink under it (that would be
/// a SIGBUS in the parent), grow or change.
inline constexpr int kSeals =
    0x0002 | 0x0004 | 0x0008;  // F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE

/// A message of one byte with room for one descriptor beside it, as both
/// ends of the request socket send and receive it.
struct DescriptorMessage {
  explicit DescriptorMessage(char first) : byte(first) {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

/// Sends `fd` over the request socket with the byte 'M'; false when the
/// socket took less.
bool send_descriptor(int fd);

/// A decimal number that is the whole text, as a child's limits come.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace sl_store::child::wire
