#include "sl_store/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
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

// The signals a child takes no part in: the terminal's (the parent decides
// on them and ends its children) and those that would turn a failed write
// into a death.
constexpr int kIgnoredSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ};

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

// Whether the process that spawned this child still runs. It is the child's
// parent, unless a program stands between them (a test's wrapper script,
// which waits for the child); a parent that died before the child asked
// for its death signal is neither.
bool parent_lives(std::uint64_t parent) {
  if (parent == 0 || parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  const auto pid = static_cast<pid_t>(parent);
  if (::getppid() == pid) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Sets the soft CPU limit to what the child used so far and its allowance
// of `seconds`: past it the child gets SIGXCPU, whose default action ends
// it. The limit counts the child's whole life, so it is moved on with each
// answer frame; the hard limit stays as it was.
void rearm_cpu_limit(std::uint64_t seconds) {
  if (seconds == 0) return;
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) != 0) return;
  const auto spent = static_cast<std::uint64_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  rlimit cpu{};
  if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return;
  rlim_t soft = spent + seconds;
  if (cpu.rlim_max != RLIM_INFINITY && soft > cpu.rlim_max) soft = cpu.rlim_max;
  cpu.rlim_cur = soft;
  ::setrlimit(RLIMIT_CPU, &cpu);
}

// The path of the file that holds this very function's code, as the
// process's mappings name it: the program's own executable when sl_store is
// linked into it, however the program was started.
std::optional<std::string> file_of_own_code() {
  const auto here = reinterpret_cast<std::uintptr_t>(&file_of_own_code);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset dev inode path
    std::uintptr_t start = 0, end = 0;
    const char* p = line.data();
    const char* const stop = p + line.size();
    auto [after_start, e1] = std::from_chars(p, stop, start, 16);
    if (e1 != std::errc() || after_start == stop || *after_start != '-') continue;
    auto [after_end, e2] = std::from_chars(after_start + 1, stop, end, 16);
    if (e2 != std::errc() || here < start || here >= end) continue;
    const std::size_t slash = line.find('/', static_cast<std::size_t>(after_end - p));
    if (slash == std::string::npos) return std::nullopt;
    return line.substr(slash);
  }
  return std::nullopt;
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

std::chrono::milliseconds time_for(const Settings& settings, std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t mib = bytes / kMiB;  // whole MiB: a small file has the floor itself
  const auto cap = settings.time_limit;
  const auto floor = std::min(settings.time_floor, cap);
  const auto per =
      static_cast<std::uint64_t>(std::max<long long>(settings.time_per_mib.count(), 0));
  const auto room = static_cast<std::uint64_t>(std::max<long long>((cap - floor).count(), 0));
  if (per != 0 && mib >= room / per + 1) return cap;
  return floor + std::chrono::milliseconds(static_cast<long long>(per * mib));
}

std::uint64_t growth_for(std::uint64_t bytes, std::uint64_t floor, std::uint64_t per_byte) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  if (per_byte != 0 && bytes > (kMost - floor) / per_byte) return kMost;
  return floor + per_byte * bytes;
}

std::uint64_t input_size(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::filesystem::path, std::string> spawned_program(
    const std::filesystem::path& program) {
  if (program != "/proc/self/exe") return program;
  // Through the dynamic loader (ld.so PROGRAM), /proc/self/exe names the
  // loader; the file the program's code came from is the program. When the
  // two agree, the link itself is spawned: it reaches the very file that
  // runs even if its path was replaced or removed since.
  std::error_code ec;
  const std::filesystem::path linked = std::filesystem::read_symlink(program, ec);
  const std::optional<std::string> code = file_of_own_code();
  if (!ec && (!code || linked == *code)) return program;
  if (code && !code->ends_with(" (deleted)") && ::access(code->c_str(), X_OK) == 0) {
    return std::filesystem::path(*code);
  }
  const std::string why = ec ? program.string() + ": " + error::os_error_text(ec.value())
                             : program.string() + " is " + linked.string();
  return std::unexpected(
      "cannot start the contained reader: the program's own executable "
      "was not found (" +
      why + ")");
}

void limit_growth(std::uint64_t room) {
#ifndef SL_STORE_ADDRESS_SANITIZER
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0) return;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) return;
  const std::uint64_t held = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t soft = held + std::min(room, ~std::uint64_t{0} - held);
  if (space.rlim_max != RLIM_INFINITY) soft = std::min<std::uint64_t>(soft, space.rlim_max);
  space.rlim_cur = soft;
  ::setrlimit(RLIMIT_AS, &space);
#else
  (void)room;
#endif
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
  rearm_cpu_limit(cpu_seconds_);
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
  if (!sound) write_errno_ = errno;
  for (std::string_view part : parts) {
    if (!sound) break;
    if (const int err = files::write_all(fd, part); err != 0) {
      write_errno_ = err;
      sound = false;
    }
  }
  sound = sound && ::fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) == 0;
  if (sound) frame('M', {});
  sound = sound && ok_ && send_descriptor(fd);
  if (fd >= 0) ::close(fd);
  if (!sound) ok_ = false;
}

void Answers::rearm() const { rearm_cpu_limit(cpu_seconds_); }

int Answers::unsent_status() const {
  if (write_errno_ == ENOMEM) return kOutOfMemoryStatus;
  if (write_errno_ > 0 && write_errno_ < 128) return kWriteFailedStatus + write_errno_;
  return kUnsentStatus;
}

int serve(int argc, char** argv, const std::function<int(const Words&, Answers&)>& job) {
  // First of all: end with the parent, and only serve the parent that
  // spawned this child (one that died before the request took effect has
  // left the child to another parent).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int sig : kIgnoredSignals) ::signal(sig, SIG_IGN);
  if (argc < 5) return kBadCallStatus;
  const std::optional<std::uint64_t> space = parse_u64(argv[2]);
  const std::optional<std::uint64_t> parent = parse_u64(argv[3]);
  const std::optional<std::uint64_t> cpu = parse_u64(argv[4]);
  if (!space || !parent || !cpu) return kBadCallStatus;
  if (!parent_lives(*parent)) return kBadCallStatus;
  limit_self(*space);
  Answers answers(*cpu);
  rearm_cpu_limit(*cpu);
  const Words words(argv + 5, argv + argc);
  try {
    const int status = job(words, answers);
    if (status != 0) return status;
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryStatus;
  }
  return answers.ok() ? 0 : answers.unsent_status();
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
    answers.rearm();
    if (!handle(head[0], payload)) return kBadCallStatus;
    answers.frame('Z', {});
    if (!answers.ok()) return answers.unsent_status();
  }
}

// ---- the parent's side ----

Child::Child(const Settings& settings, pid_t pid, int answers, int requests)
    : library_(settings.library),
      program_(settings.program.string()),
      limits_(settings),
      limit_(settings.time_limit),
      registered_(cleanup::Entry::process(pid)),
      pid_(pid),
      answers_(answers),
      requests_(requests) {
  limits_.on_child = nullptr;
}

Child::Child(Child&& other) noexcept
    : library_(std::move(other.library_)),
      program_(std::move(other.program_)),
      limits_(std::move(other.limits_)),
      limit_(other.limit_),
      registered_(std::move(other.registered_)),
      pid_(std::exchange(other.pid_, -1)),
      answers_(std::exchange(other.answers_, -1)),
      requests_(std::exchange(other.requests_, -1)),
      file_(std::move(other.file_)),
      deadline_(other.deadline_),
      ended_(other.ended_),
      timed_out_(other.timed_out_),
      stuck_(other.stuck_),
      file_at_fault_(other.file_at_fault_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) reap(true);
    close_all();
    library_ = std::move(other.library_);
    program_ = std::move(other.program_);
    limits_ = std::move(other.limits_);
    limit_ = other.limit_;
    registered_ = std::move(other.registered_);
    pid_ = std::exchange(other.pid_, -1);
    answers_ = std::exchange(other.answers_, -1);
    requests_ = std::exchange(other.requests_, -1);
    file_ = std::move(other.file_);
    deadline_ = other.deadline_;
    ended_ = other.ended_;
    timed_out_ = other.timed_out_;
    stuck_ = other.stuck_;
    file_at_fault_ = other.file_at_fault_;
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
// descriptor 4, a process group of its own (the terminal's signals to the
// run's group never reach it), an empty signal mask and every signal at its
// default but those the child ignores (an ignored one stays ignored across
// the spawn; the child ignores the rest of them itself first thing). The
// requests go over a socket rather than a pipe so that writing to a child
// that died is an error (MSG_NOSIGNAL), never a SIGPIPE in the parent; the
// parent's end does not block, so no send outlasts the job's time.
std::expected<Child, Failure> Child::start(const Settings& settings, const Words& words,
                                           std::string_view label) {
  auto os_failure = [&](int err) {
    return std::unexpected(std::string(label) + ": cannot start the " + settings.library +
                           " worker " + settings.program.string() + ": " +
                           error::os_error_text(err));
  };
  const std::expected<std::filesystem::path, std::string> program =
      spawned_program(settings.program);
  if (!program) return std::unexpected(std::string(label) + ": " + program.error());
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
    } else if ((sockets[1] = moved_up(sockets[1])) < 0 ||
               ::fcntl(sockets[0], F_SETFL, ::fcntl(sockets[0], F_GETFL) | O_NONBLOCK) != 0) {
      err = errno;
      ::close(sockets[0]);
      if (sockets[1] >= 0) ::close(sockets[1]);
    }
    if (err != 0) {
      ::close(ends[0]);
      ::close(write_end);
      return os_failure(err);
    }
  }

  // The child's CPU limit: the job's time cap in whole seconds, one more
  // than the parent's own deadline, so the parent normally ends a slow job
  // first and the limit only holds a child whose parent cannot.
  const auto cap_ms =
      static_cast<std::uint64_t>(std::max<long long>(settings.time_limit.count(), 0));
  const std::uint64_t cpu_seconds = (cap_ms + 999) / 1000 + 1;
  std::vector<std::string> argv_words = {program->string(), std::string(kRole),
                                         std::to_string(settings.address_space),
                                         std::to_string(::getpid()), std::to_string(cpu_seconds)};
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
  sigset_t none, reset;
  sigemptyset(&none);
  sigfillset(&reset);
  for (int sig : kIgnoredSignals) sigdelset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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

void Child::begin(std::string_view file, std::uint64_t bytes) {
  file_ = file;
  limit_ = time_for(limits_, bytes);
  deadline_ = std::chrono::steady_clock::now() + limit_;
  ended_ = false;
  timed_out_ = false;
}

bool Child::request(char kind, std::string_view payload) {
  if (requests_ < 0 || stuck_) return false;
  std::string frame(1, kind);
  put_u64(frame, payload.size());
  frame += payload;
  std::string_view left = frame;
  const auto deadline = std::chrono::steady_clock::now() + time_for(limits_, payload.size());
  while (!left.empty()) {
    const ssize_t sent = ::send(requests_, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{requests_, POLLOUT, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(rest.count(), 0, 60'000)));
    if (ready == 0 && rest.count() <= 0) {
      // A child that reads nothing (stopped, or looping before its read)
      // holds the run no longer than a job may take.
      stuck_ = true;
      return false;
    }
    if (ready < 0 && errno != EINTR) return false;
  }
  return true;
}

// Waits until the answer pipe has something (or its end) to read, within
// the job's deadline. What already arrived is taken even at the deadline (a
// parent that was stopped a while finds the answer waiting).
bool Child::wait_readable() {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    pollfd p{answers_, POLLIN, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      ended_ = true;
      return false;
    }
    if (ready == 0 && left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
  }
}

bool Child::exact(void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    if (ended_ || timed_out_ || stuck_ || answers_ < 0 || !wait_readable()) return false;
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
  if (requests_ < 0 || stuck_) return std::nullopt;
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
// wait status. A stopped child dies of SIGKILL all the same. The registry
// forgets the child before it is reaped, so that a signal handler never
// kills another process that took its id.
int Child::reap(bool kill_first) {
  if (pid_ <= 0) return 0;
  registered_.release();
  if (kill_first) ::kill(pid_, SIGKILL);
  close_all();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// The status of a child whose answer pipe ended: it is exiting, so it is
// given a moment to end by itself (its own status tells why); one that
// closed its pipe and runs on is killed and its answer is malformed.
std::optional<int> Child::ended_status() {
  if (pid_ <= 0) return 0;
  for (int i = 0; i < 2000; ++i) {
    // Seen to have exited but not yet reaped: the signal handler's entry
    // goes first, so that it can never kill a process id already reused.
    siginfo_t info{};
    const int seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid_) {
      registered_.release();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      close_all();
      pid_ = -1;
      return status;
    }
    if (seen < 0 && errno != EINTR) break;
    ::usleep(1000);
  }
  reap(true);
  return std::nullopt;
}

namespace {

// The signals that are a fault of the child's own code on the file's data.
bool is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGFPE || sig == SIGILL ||
         sig == SIGTRAP || sig == SIGSYS;
}

}  // namespace

Failure Child::timed_out() {
  file_at_fault_ = true;
  return file_ + ": the " + library_ + " library did not finish within " + seconds_text(limit_) +
         " s";
}

// An answer refused while the pipe still delivered is malformed whatever
// the (killed) child's status.
Failure Child::verdict(int status, bool refused) {
  file_at_fault_ = true;
  if (refused) return failed_on(library_, file_, "malformed answer");
  const std::string worker = file_ + ": the " + library_ + " worker ";
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU) return timed_out();
    if (!is_fault_signal(sig)) {
      file_at_fault_ = false;
      return worker + "was ended from outside (signal " + std::to_string(sig) + ")";
    }
    return failed_on(library_, file_, "signal " + std::to_string(sig));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  if (code == kOutOfMemoryStatus) return failed_on(library_, file_, "out of memory");
  if (code == kNotLoadedStatus) {
    file_at_fault_ = false;
    return file_ + ": cannot start the " + library_ + " worker " + program_ + ": exit status " +
           std::to_string(code);
  }
  if (code > kWriteFailedStatus && code < kWriteFailedStatus + 128) {
    file_at_fault_ = false;
    return worker + "cannot write its answer: " + error::os_error_text(code - kWriteFailedStatus);
  }
  if (code != 0) return failed_on(library_, file_, "exit status " + std::to_string(code));
  return failed_on(library_, file_, "malformed answer");
}

Failure Child::fail() {
  if (timed_out_ || stuck_) {
    reap(true);
    return timed_out();
  }
  if (ended_) {
    const std::optional<int> status = ended_status();
    return verdict(status.value_or(0), !status);
  }
  return verdict(reap(true), true);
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
