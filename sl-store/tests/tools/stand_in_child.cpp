// A contained child for the tests of sl_store::child: its first job word
// chooses how it behaves, from a sound echo to every way a child can fail.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sl_store/child.hpp"

namespace child = sl_store::child;

namespace {

int job(const child::Words& words, child::Answers& send) {
  const std::string how = words.empty() ? "" : words[0];
  if (how == "echo") {
    // Each request comes back as a 'T' frame with its payload, and as a
    // memory file holding it twice.
    return child::serve_requests(send, 1 << 20, [&](char kind, const std::string& payload) {
      if (kind != 'Q') return false;
      send.frame('T', payload);
      const std::string_view parts[] = {payload, payload};
      send.memory(parts);
      return true;
    });
  }
  if (how == "state") {
    // States what words[1] says, answers a 'T' frame, then spins: its time
    // is the floor and what the statement earned.
    child::stated(words.size() > 1 ? std::stoull(words[1]) : 0);
    send.frame('T', "stated");
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  if (how == "state-echo") {
    // Each request states the size of its payload, then echoes it.
    return child::serve_requests(send, 1 << 20, [&](char, const std::string& payload) {
      child::stated(std::stoull(payload));
      send.frame('T', payload);
      return true;
    });
  }
  if (how == "stop") raise(SIGSTOP);
  if (how == "sleep") {
    for (;;) pause();
  }
  if (how == "loop") {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  if (how == "crash") {
    // The default action, past any sanitizer's handler: death by the signal.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (how == "exit7") return 7;
  if (how == "fsize") {
    // Its own memory file meets a file-size limit.
    const rlimit small{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 9;
    const std::string big(1 << 20, 'x');
    const std::string_view parts[] = {big};
    send.memory(parts);
    return 0;
  }
  if (how == "hog") {
    // More than the address limit the parent set.
    std::vector<char*> blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(new char[1 << 20]);
    return 0;
  }
  if (how == "garbage") {
    send.frame('?', "what is this");
    return 0;
  }
  if (how == "chatty") {
    // A whole answer, then more than it should say.
    send.frame('Z', {});
    send.frame('X', "extra");
    return 0;
  }
  if (how == "unsealed") {
    const int fd = memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || write(fd, "abcd", 4) != 4) return 9;
    send.frame('M', {});
    // The descriptor goes out without its seals.
    char byte = 'M';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    __builtin_memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(4, &message, MSG_NOSIGNAL) != 1) return 9;
    send.frame('Z', {});
    return 0;
  }
  return child::kBadCallStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (!child::is_child_call(argc, argv)) return 2;
  return child::serve(argc, argv, job);
}
