#pragma once
// Small socket helpers shared by the raw server and the forward proxy.

#include <string>

namespace sl_testing::detail {

/// A listening TCP socket on 127.0.0.1 with an OS-chosen port; -1 on failure.
int listen_loopback(int& port);
/// A connected TCP socket to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
/// Waits until `fd` is readable or `stop_fd` fires or `ms` pass; true when readable.
bool wait_readable(int fd, int stop_fd, int ms);
/// Reads until "\r\n\r\n" (head plus any bytes after it), at most 64 KiB,
/// ending early when the peer closes or `stop_fd` fires.
std::string read_head(int fd, int stop_fd);
/// Writes all bytes, ignoring a peer that went away.
void write_all(int fd, const std::string& bytes);

}  // namespace sl_testing::detail
