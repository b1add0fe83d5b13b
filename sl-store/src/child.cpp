#include "sl_store/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define SL_STORE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_STORE_ADDRESS_SANITIZER 1
#endif
#endif

namespace sl_store::child {

namespace {

constexpr int kAnswerFd = 3;
constexpr int kRequestFd = 4;
constexpr std::size_t kHeadBytes = 9;
// A memory file the parent maps must never shrink under it (that would be
// a SIGBUS in the parent), grow or change.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A message of one byte with room for one descriptor beside it, as both
// ends of the request socket send and receive it.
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

bool send_descriptor(int fd) {
  DescriptorMessage m('M');
  msghdr& message = m.message;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  while ((sent = ::sendmsg(kRequestFd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == 1;
}

// Reads whole frames from the request socket in the child (no time limit:
// the parent decides when the child ends).
bool read_exact(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void limit_self(std::uint64_t address_space) {
#ifndef SL_STORE_ADDRESS_SANITIZER
  const rlimit space{address_space, address_space};
  setrlimit(RLIMIT_AS, &space);
#else
  (void)address_space;
#endif
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// A new descriptor for `fd` at 10 or above, close-on-exec; `fd` is closed.
// A descriptor there never sits where a dup2 onto 3 or 4 would leave it as
// it was (with close-on-exec still set).
int moved_up(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The children's environment: the parent's, with glibc's allocator told to
// back the heap with transparent huge pages when asked (added to any
// tunables already set).
std::vector<std::string> child_environment(bool huge_pages) {
  constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
  constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
  std::vector<std::string> env;
  bool tuned = !huge_pages;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!tuned && text.starts_with(kTunables)) {
      if (text.size() > kTunables.size()) text += ':';
      text += kHugePages;
      tuned = true;
    }
    env.push_back(std::move(text));
  }
  if (!tuned) env.push_back(std::string(kTunables) + std::string(kHugePages));
  return env;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + ".";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return text + fraction;
}

}  // namespace

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t value = 0;
  for (int i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

Failure failed_on(std::string_view library, std::string_view file, std::string_view why) {
  return std::string(file) + ": the " + std::string(library) + " library failed on this file (" +
         std::string(why) + ")";
}

// ---- the child's side ----

bool is_child_call(int argc, char** argv) {
  struct stat st {};
  return argc >= 2 && argv[1] == kRole && ::fstat(kAnswerFd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void Answers::frame(char kind, std::string_view payload) {
  head(kind, payload.size());
  bytes(payload);
}

void Answers::head(char kind, std::uint64_t length) {
  std::string head(1, kind);
  put_u64(head, length);
  bytes(head);
}

void Answers::bytes(std::string_view payload) {
  if (ok_ && files::write_all(kAnswerFd, payload) != 0) ok_ = false;
}

void Answers::memory(std::span<const std::string_view> parts) {
  const int fd = ::memfd_create("sl-contained-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool sound = fd >= 0;
  for (std::string_view part : parts) sound = sound && files::write_all(fd, part) == 0;
  sound = sound && ::fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) == 0;
  if (sound) frame('M', {});
  sound = sound && ok_ && send_descriptor(fd);
  if (fd >= 0) ::close(fd);
  if (!sound) ok_ = false;
}

int serve(int argc, char** argv, const std::function<int(const Words&, Answers&)>& job) {
  if (argc < 3) return kBadCallStatus;
  const std::optional<std::uint64_t> space = parse_u64(argv[2]);
  if (!space) return kBadCallStatus;
  limit_self(*space);
  const Words words(argv + 3, argv + argc);
  Answers answers;
  try {
    const int status = job(words, answers);
    if (status != 0) return status;
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryStatus;
  }
  return answers.ok() ? 0 : kUnsentStatus;
}

int serve_requests(Answers& answers, std::uint64_t max_request,
                   const std::function<bool(char kind, const std::string& payload)>& handle) {
  for (;;) {
    char head[kHeadBytes];
    if (!read_exact(kRequestFd, head, sizeof head)) return 0;
    const std::uint64_t length = get_u64(head + 1);
    if (length > max_request) return kBadCallStatus;
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (!read_exact(kRequestFd, payload.data(), payload.size())) return kBadCallStatus;
    if (!handle(head[0], payload)) return kBadCallStatus;
    answers.frame('Z', {});
    if (!answers.ok()) return kUnsentStatus;
  }
}

// ---- the parent's side ----

Child::Child(const Settings& settings, pid_t pid, int answers, int requests)
    : library_(settings.library),
      limit_(settings.time_limit),
      pid_(pid),
      answers_(answers),
      requests_(requests) {}

Child::Child(Child&& other) noexcept
    : library_(std::move(other.library_)),
      limit_(other.limit_),
      pid_(std::exchange(other.pid_, -1)),
      answers_(std::exchange(other.answers_, -1)),
      requests_(std::exchange(other.requests_, -1)),
      file_(std::move(other.file_)),
      deadline_(other.deadline_),
      ended_(other.ended_),
      timed_out_(other.timed_out_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) reap(true);
    close_all();
    library_ = std::move(other.library_);
    limit_ = other.limit_;
    pid_ = std::exchange(other.pid_, -1);
    answers_ = std::exchange(other.answers_, -1);
    requests_ = std::exchange(other.requests_, -1);
    file_ = std::move(other.file_);
    deadline_ = other.deadline_;
    ended_ = other.ended_;
    timed_out_ = other.timed_out_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) reap(true);
  close_all();
}

void Child::close_all() {
  if (answers_ >= 0) ::close(answers_);
  if (requests_ >= 0) ::close(requests_);
  answers_ = requests_ = -1;
}

// Spawns the program in the child role: standard input, output and error
// on /dev/null, the answer pipe as descriptor 3, the request socket as
// descriptor 4, default signal dispositions and an empty signal mask. The
// requests go over a socket rather than a pipe so that writing to a child
// that died is an error (MSG_NOSIGNAL), never a SIGPIPE in the parent.
std::expected<Child, Failure> Child::start(const Settings& settings, const Words& words,
                                           std::string_view label) {
  auto os_failure = [&](int err) {
    return std::unexpected(std::string(label) + ": cannot start the " + settings.library +
                           " worker " + settings.program.string() + ": " +
                           error::os_error_text(err));
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  const int write_end = moved_up(ends[1]);
  if (write_end < 0) {
    const int err = errno;
    ::close(ends[0]);
    return os_failure(err);
  }
  ::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for large answers; best effort
  int sockets[2] = {-1, -1};
  {
    int err = 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      err = errno;
    } else if ((sockets[1] = moved_up(sockets[1])) < 0) {
      err = errno;
      ::close(sockets[0]);
    }
    if (err != 0) {
      ::close(ends[0]);
      ::close(write_end);
      return os_failure(err);
    }
  }

  std::vector<std::string> argv_words = {settings.program.string(), std::string(kRole),
                                         std::to_string(settings.address_space)};
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, kAnswerFd);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], kRequestFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  std::vector<std::string> env_words = child_environment(settings.huge_pages);
  std::vector<char*> env;
  for (std::string& w : env_words) env.push_back(w.data());
  env.push_back(nullptr);
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(write_end);
  ::close(sockets[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    ::close(sockets[0]);
    return os_failure(spawned);
  }
  if (settings.on_child) settings.on_child(pid);
  return Child(settings, pid, ends[0], sockets[0]);
}

void Child::begin(std::string_view file) {
  file_ = file;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  ended_ = false;
  timed_out_ = false;
}

bool Child::request(char kind, std::string_view payload) {
  if (requests_ < 0) return false;
  std::string frame(1, kind);
  put_u64(frame, payload.size());
  frame += payload;
  std::string_view left = frame;
  while (!left.empty()) {
    const ssize_t sent = ::send(requests_, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits until the answer pipe has something (or its end) to read, within
// the job's deadline.
bool Child::wait_readable() {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{answers_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      ended_ = true;
      return false;
    }
  }
}

bool Child::exact(void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    if (ended_ || timed_out_ || answers_ < 0 || !wait_readable()) return false;
    const ssize_t got = ::read(answers_, p, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<FrameHead> Child::head() {
  char head[kHeadBytes];
  if (!exact(head, sizeof head)) return std::nullopt;
  return FrameHead{head[0], get_u64(head + 1)};
}

bool Child::text(std::uint64_t length, std::string& out) {
  constexpr std::uint64_t kStep = 1 << 20;
  out.clear();
  while (out.size() < length) {
    const std::size_t at = out.size();
    const auto step = static_cast<std::size_t>(std::min(kStep, length - at));
    out.resize(at + step);
    if (!exact(out.data() + at, step)) return false;
  }
  return true;
}

bool Child::closing() {
  const std::optional<FrameHead> frame = head();
  return frame && frame->kind == 'Z' && frame->length == 0;
}

std::optional<Mapping> Child::memory(std::uint64_t bytes) {
  if (requests_ < 0) return std::nullopt;
  // The descriptor travels on the request socket; it is sent right after
  // the 'M' frame, so it is there or on its way within the job's time.
  pollfd p{requests_, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return std::nullopt;
    }
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return std::nullopt;
  }
  DescriptorMessage m(0);
  msghdr& message = m.message;
  ssize_t got;
  while ((got = ::recvmsg(requests_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 &&
         errno == EINTR) {
  }
  int fd = -1;
  const cmsghdr* c = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
      c->cmsg_len == CMSG_LEN(sizeof(int))) {
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A file that cannot be sealed answers -1, which holds every bit.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  const bool sound = m.byte == 'M' && (message.msg_flags & MSG_CTRUNC) == 0 &&
                     ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) == bytes && seals >= 0 &&
                     (seals & kSeals) == kSeals;
  void* at = nullptr;
  if (sound && bytes > 0) at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  const int map_errno = errno;
  ::close(fd);
  if (!sound) return std::nullopt;
  if (at == MAP_FAILED) {
    if (map_errno == ENOMEM) throw std::bad_alloc();
    return std::nullopt;
  }
  Mapping mapping;
  mapping.data = at;
  mapping.size = bytes;
  if (at != nullptr) {
    mapping.keep = std::shared_ptr<const void>(
        at, [bytes](const void* q) { ::munmap(const_cast<void*>(q), bytes); });
  }
  return mapping;
}

// Ends the child (killed first when its answer was cut short) and gives its
// wait status. A stopped child dies of SIGKILL all the same.
int Child::reap(bool kill_first) {
  if (pid_ <= 0) return 0;
  if (kill_first) ::kill(pid_, SIGKILL);
  close_all();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// An answer refused while the pipe still delivered is malformed whatever
// the (killed) child's status.
Failure Child::verdict(int status, bool refused) const {
  if (refused) return failed_on(library_, file_, "malformed answer");
  if (WIFSIGNALED(status)) {
    return failed_on(library_, file_, "signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus) {
    return failed_on(library_, file_, "out of memory");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return failed_on(library_, file_, "exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return failed_on(library_, file_, "malformed answer");
}

Failure Child::fail() {
  if (timed_out_) {
    reap(true);
    return file_ + ": the " + library_ + " library did not finish within " + seconds_text(limit_) +
           " s";
  }
  const bool refused = !ended_;
  return verdict(reap(true), refused);
}

std::optional<Failure> Child::finish() {
  if (pid_ <= 0) return std::nullopt;
  if (requests_ >= 0) ::close(requests_);
  requests_ = -1;
  // The child ends once its socket closes; it must then say nothing more.
  // Its exit is waited for within the time limit too.
  deadline_ = std::chrono::steady_clock::now() + limit_;
  char extra;
  const bool quiet = !exact(&extra, 1) && ended_;
  if (timed_out_) return fail();
  const int status = reap(!quiet);
  if (!quiet) return verdict(status, true);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return verdict(status, false);
}

}  // namespace sl_store::child
