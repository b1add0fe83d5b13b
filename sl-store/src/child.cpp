// The parent's side of a contained child: spawning it, reading its answers
// within the job's limits, and the one line that says how a job ended.
//
// The parent counts a job's time as the child's own CPU time, read from
// /proc while it waits, so a loaded machine or a paused run costs a job
// nothing; a child whose CPU time does not move for the backstop's minutes
// is ended as making no progress.

#include "sl_store/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <fstream>
#include <mutex>
#include <new>

#include "child_wire.hpp"
#include "sl_store/error.hpp"

extern char** environ;

namespace sl_store::child {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The longest the parent waits between two looks at a waiting child's CPU
// time: a job's limit is seen passed within it.
constexpr milliseconds kLookEvery = 1s;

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
// it was (with close-on-exec still set). Below a descriptor limit of 11
// there is no such descriptor: that is the limit's doing (EMFILE).
Descriptor moved_up(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno == EINVAL ? EMFILE : errno;
  ::close(fd);
  errno = err;
  return Descriptor(moved);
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

std::string seconds_text(milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + ".";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return text + fraction;
}

std::string limit_text(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  return std::to_string(limit.rlim_cur);
}

// Why a child could not start, in words a user can act on: the open-file
// or process limit that is too low, else the system's own.
std::string start_reason(int err, bool spawning) {
  if (err == EMFILE)
    return "the open-file limit is too low (ulimit -n " + limit_text(RLIMIT_NOFILE) + ")";
  if (spawning && err == EAGAIN) {
    return "the process limit is too low (ulimit -u " + limit_text(RLIMIT_NPROC) + ")";
  }
  return error::os_error_text(err);
}

// Job control reaches the children through their parent: they lead groups
// of their own, so the terminal stops and continues only the parent. On
// SIGTSTP the children are stopped first, then the parent stops itself;
// whatever continues the parent (fg, bg, a batch system's SIGCONT)
// continues them.
extern "C" void on_stop_request(int) {
  const int saved = errno;
  cleanup::signal_processes(SIGSTOP);
  ::raise(SIGSTOP);
  cleanup::signal_processes(SIGCONT);
  errno = saved;
}

extern "C" void on_continue(int) {
  const int saved = errno;
  cleanup::signal_processes(SIGCONT);
  errno = saved;
}

// Once per program, with its first child. A SIGTSTP the program was started
// ignoring stays ignored.
void install_job_control() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction handle {};
    sigemptyset(&handle.sa_mask);
    handle.sa_flags = SA_RESTART;
    handle.sa_handler = on_continue;
    ::sigaction(SIGCONT, &handle, nullptr);
    struct sigaction before {};
    if (::sigaction(SIGTSTP, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    handle.sa_handler = on_stop_request;
    ::sigaction(SIGTSTP, &handle, nullptr);
  });
}

// The CPU time a process has used, in clock ticks, from /proc/PID/stat:
// utime and stime, the 14th and 15th fields (the 12th and 13th after the
// command's closing parenthesis).
std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  char path[32];
  const auto [end, ec] = std::to_chars(path, path + 20, pid);
  if (ec != std::errc()) return std::nullopt;
  std::string name = "/proc/" + std::string(path, end) + "/stat";
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view stat(text, static_cast<std::size_t>(got));
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t fields[2] = {};
  for (int field = 0; field < 13; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    if (field < 11) continue;
    const auto [after, e] =
        std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), fields[field - 11]);
    if (e != std::errc()) return std::nullopt;
  }
  return fields[0] + fields[1];
}

milliseconds ticks_ms(std::uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return milliseconds(
      static_cast<milliseconds::rep>(ticks * 1000 / static_cast<std::uint64_t>(hz > 0 ? hz : 100)));
}

// The signals that are a fault of the child's own code on the file's data.
bool is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGFPE || sig == SIGILL ||
         sig == SIGTRAP || sig == SIGSYS;
}

// The two channels to a child: the answer pipe (the parent reads one end,
// the child finds the other at descriptor 3) and the request socket (the
// parent's end does not block; the child finds its end at descriptor 4).
struct Channels {
  Descriptor answers, answers_child, requests, requests_child;
};

std::expected<Channels, int> open_channels() {
  Channels c;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  c.answers = Descriptor(ends[0]);
  c.answers_child = moved_up(ends[1]);
  if (!c.answers_child) return std::unexpected(errno);
  ::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for large answers; best effort
  // The parent's end alone does not block: a read is tried before any
  // wait, so an answer already in the pipe costs no poll.
  if (::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return std::unexpected(errno);
  }
  c.requests = Descriptor(sockets[0]);
  c.requests_child = moved_up(sockets[1]);
  if (!c.requests_child) return std::unexpected(errno);
  if (::fcntl(sockets[0], F_SETFL, ::fcntl(sockets[0], F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return c;
}

// The child's argv: the program, the role, its limits (in the order the
// child reads them) and the job's words.
std::vector<std::string> child_words(const Settings& s, const std::filesystem::path& program,
                                     const Words& words) {
  const auto ms = [](milliseconds t) { return std::to_string(std::max<long long>(t.count(), 0)); };
  std::vector<std::string> argv = {program.string(),
                                   std::string(kRole),
                                   std::to_string(s.address_space),
                                   std::to_string(::getpid()),
                                   ms(s.time_floor),
                                   ms(s.time_per_mib),
                                   ms(s.time_limit),
                                   std::to_string(s.growth_floor),
                                   std::to_string(s.growth_per_byte)};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& w : words) list.push_back(w.data());
  list.push_back(nullptr);
  return list;
}

// The terminal's signals, blocked in the child from its first instruction
// until it ignores them.
sigset_t terminal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Spawns the child: standard input, output and error on /dev/null, its
// channels at 3 and 4, a process group of its own (the terminal's signals
// to the run's group never reach it), the terminal's signals blocked and
// every other signal at its default but those ignored already (an ignored
// one stays ignored across the spawn; the child ignores the rest itself
// first thing). The process id, or the spawn's error.
std::expected<pid_t, int> spawn(const Settings& s, const std::filesystem::path& program,
                                const Words& words, const Channels& c) {
  std::vector<std::string> argv_words = child_words(s, program, words);
  std::vector<char*> argv = pointers(argv_words);
  std::vector<std::string> env_words = child_environment(s.huge_pages);
  std::vector<char*> env = pointers(env_words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, c.answers_child.get(), wire::kAnswerFd);
  posix_spawn_file_actions_adddup2(&actions, c.requests_child.get(), wire::kRequestFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const sigset_t blocked = terminal_signals();
  sigset_t reset;
  sigfillset(&reset);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ}) sigdelset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &blocked);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

}  // namespace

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
  return floor + milliseconds(static_cast<long long>(per * mib));
}

std::uint64_t growth_for(std::uint64_t bytes, std::uint64_t floor, std::uint64_t per_byte) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  if (per_byte != 0 && bytes > (kMost - floor) / per_byte) return kMost;
  return floor + per_byte * bytes;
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

// ---- owned descriptors and processes ----

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reap(true);
    pid_ = std::exchange(other.pid_, -1);
    registered_ = std::move(other.registered_);
  }
  return *this;
}

int Process::reap(bool kill_first) {
  if (pid_ <= 0) return 0;
  registered_.release();
  if (kill_first) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::optional<int> Process::exited() {
  if (pid_ <= 0) return std::nullopt;
  // Seen to have exited but not yet reaped: the signal handler's entry goes
  // first, so that it can never signal a process id already reused.
  siginfo_t info{};
  const int seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (seen != 0 || info.si_pid != pid_) return std::nullopt;
  return reap(false);
}

// ---- the child ----

Child::Child(const Settings& settings, Process process, Descriptor answers, Descriptor requests)
    : limits_(settings),
      process_(std::move(process)),
      answers_(std::move(answers)),
      requests_(std::move(requests)),
      cpu_allowed_(time_for(settings, 0)) {
  limits_.on_child = nullptr;
}

std::expected<Child, Failure> Child::start(const Settings& settings, const Words& words,
                                           std::string_view label) {
  auto failure = [&](int err, bool spawning) {
    return std::unexpected(std::string(label) + ": cannot start the " + settings.library +
                           " worker " + settings.program.string() + ": " +
                           start_reason(err, spawning));
  };
  const std::expected<std::filesystem::path, std::string> program =
      spawned_program(settings.program);
  if (!program) return std::unexpected(std::string(label) + ": " + program.error());
  install_job_control();
  std::expected<Channels, int> channels = open_channels();
  if (!channels) return failure(channels.error(), false);
  // A Ctrl-Z, and the handling of a continue, wait until the new child is
  // registered, so that it is stopped and continued with the rest of the
  // run (the kernel continues the program itself at once all the same).
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigaddset(&stop, SIGCONT);
  ::pthread_sigmask(SIG_BLOCK, &stop, &before);
  const std::expected<pid_t, int> pid = spawn(settings, *program, words, *channels);
  Process process = pid ? Process(*pid) : Process();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!pid) return failure(pid.error(), true);
  if (settings.on_child) settings.on_child(*pid);
  return Child(settings, std::move(process), std::move(channels->answers),
               std::move(channels->requests));
}

void Child::begin(std::string_view file) {
  file_ = file;
  cpu_allowed_ = time_for(limits_, 0);
  cpu_seen_ = cpu_ticks(process_.pid()).value_or(0);
  cpu_at_begin_ = std::max(cpu_seen_, start_ticks_);
  idle_ = {};
  ended_ = false;
  passed_ = Limit::kNone;
}

// Whether the job passed a limit by now: its CPU time, or the backstop
// (the time counted idle since the child last spent CPU).
bool Child::past_a_limit() {
  if (passed_ != Limit::kNone) return true;
  const std::optional<std::uint64_t> ticks = cpu_ticks(process_.pid());
  if (started_ && ticks && *ticks >= cpu_at_begin_ &&
      ticks_ms(*ticks - cpu_at_begin_) > cpu_allowed_) {
    passed_ = Limit::kTime;
    return true;
  }
  if (ticks && *ticks != cpu_seen_) {
    cpu_seen_ = *ticks;
    idle_ = {};
  }
  if (idle_ > limits_.backstop) passed_ = Limit::kStalled;
  return passed_ != Limit::kNone;
}

// Waits until `fd` is ready for `events`, looking at the child's CPU time
// between waits of at most kLookEvery (and no longer than the CPU time the
// job has left: the child spends CPU no faster than time passes). False
// past a limit or on a broken descriptor.
bool Child::wait_for(int fd, short events) {
  for (;;) {
    if (passed_ != Limit::kNone) return false;
    const milliseconds used =
        cpu_seen_ > cpu_at_begin_ ? ticks_ms(cpu_seen_ - cpu_at_begin_) : milliseconds(0);
    const milliseconds left = std::max(cpu_allowed_ - used, milliseconds(10));
    const milliseconds slice = std::min({left, kLookEvery, std::max(limits_.backstop, 10ms)});
    const auto t0 = Clock::now();
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready > 0) {
      idle_ = {};
      return true;
    }
    if (ready < 0 && errno != EINTR) return false;
    // No more than the wait asked for counts: the time the parent itself
    // was stopped (a batch system's SIGSTOP of the whole run) is no one's.
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    idle_ += std::min(waited, slice);
    if (past_a_limit()) return false;
  }
}

bool Child::request(char kind, std::string_view payload) {
  if (!requests_ || passed_ != Limit::kNone) return false;
  std::string frame(1, kind);
  put_u64(frame, payload.size());
  frame += payload;
  std::string_view left = frame;
  while (!left.empty()) {
    const ssize_t sent = ::send(requests_.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // A child that reads nothing (stopped, or looping before its read)
    // holds the run no longer than its limits.
    if (!wait_for(requests_.get(), POLLOUT)) return false;
  }
  return true;
}

bool Child::exact(void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    if (inbox_at_ < inbox_.size()) {
      const std::size_t take = std::min(n, inbox_.size() - inbox_at_);
      std::memcpy(p, inbox_.data() + inbox_at_, take);
      inbox_at_ += take;
      p += take;
      n -= take;
      continue;
    }
    if (ended_ || passed_ != Limit::kNone || !answers_) return false;
    // Frame heads and small payloads are taken from one read of what the
    // pipe holds; a large payload is read straight into its place.
    const bool direct = n >= kInboxBytes;
    if (!direct) inbox_.resize(kInboxBytes);
    const ssize_t got =
        ::read(answers_.get(), direct ? p : inbox_.data(), direct ? n : kInboxBytes);
    if (!direct) {
      inbox_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      inbox_at_ = 0;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      if (!wait_for(answers_.get(), POLLIN)) {
        if (passed_ == Limit::kNone) ended_ = true;
        return false;
      }
      continue;
    }
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    idle_ = {};
    if (direct) {
      p += got;
      n -= static_cast<std::size_t>(got);
    }
  }
  return true;
}

// A stated frame's payload: the job's total so far, which widens its time.
bool Child::read_stated() {
  char total[8];
  if (!exact(total, sizeof total)) return false;
  cpu_allowed_ = std::max(cpu_allowed_, time_for(limits_, get_u64(total)));
  return true;
}

// The child's first frame: its start's CPU time, which the job in hand is
// not charged for.
bool Child::read_started() {
  char cost[8];
  if (started_ || !exact(cost, sizeof cost)) return false;
  static const long hz = ::sysconf(_SC_CLK_TCK);
  start_ticks_ = get_u64(cost) / 1000 * static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  start_ticks_ += get_u64(cost) % 1000 * static_cast<std::uint64_t>(hz > 0 ? hz : 100) / 1000;
  cpu_at_begin_ = std::max(cpu_at_begin_, start_ticks_);
  started_ = true;
  return true;
}

// Whether the answer pipe ended with nothing more than the component's own
// frames: a single byte more is a malformed answer.
bool Child::drained() {
  for (;;) {
    char kind = 0;
    if (!exact(&kind, 1)) return ended_;
    char length[8];
    if (kind != wire::kStatedKind && kind != wire::kStartedKind) return false;
    if (!exact(length, sizeof length) || get_u64(length) != 8) return false;
    if (!(kind == wire::kStatedKind ? read_stated() : read_started())) return false;
  }
}

std::optional<FrameHead> Child::head() {
  for (;;) {
    char head[wire::kHeadBytes];
    if (!exact(head, sizeof head)) return std::nullopt;
    const FrameHead frame{head[0], get_u64(head + 1)};
    if (frame.kind == wire::kStatedKind) {
      if (frame.length != 8 || !read_stated()) return std::nullopt;
    } else if (frame.kind == wire::kStartedKind) {
      if (frame.length != 8 || !read_started()) return std::nullopt;
    } else {
      return frame;
    }
  }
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
  // The descriptor travels on the request socket; it is sent right after
  // the 'M' frame, so it is there or on its way.
  if (!requests_ || !wait_for(requests_.get(), POLLIN)) return std::nullopt;
  wire::DescriptorMessage m(0);
  msghdr& message = m.message;
  ssize_t got;
  while ((got = ::recvmsg(requests_.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 &&
         errno == EINTR) {
  }
  int received = -1;
  const cmsghdr* c = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
      c->cmsg_len == CMSG_LEN(sizeof(int))) {
    std::memcpy(&received, CMSG_DATA(c), sizeof received);
  }
  const Descriptor fd(received);
  if (!fd) return std::nullopt;
  struct stat st {};
  // A file that cannot be sealed answers -1, which holds every bit.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  const bool sound = m.byte == 'M' && (message.msg_flags & MSG_CTRUNC) == 0 &&
                     ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) == bytes && seals >= 0 &&
                     (seals & wire::kSeals) == wire::kSeals;
  if (!sound) return std::nullopt;
  Mapping mapping;
  mapping.size = bytes;
  if (bytes == 0) return mapping;
  void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (at == MAP_FAILED) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::nullopt;
  }
  mapping.data = at;
  mapping.keep = std::shared_ptr<const void>(
      at, [bytes](const void* q) { ::munmap(const_cast<void*>(q), bytes); });
  return mapping;
}

// The status of a child whose answer pipe ended: it is exiting, so it is
// given a moment to end by itself (its own status tells why); one that
// closed its pipe and runs on is killed and its answer is malformed.
std::optional<int> Child::ended_status() {
  if (!process_) return 0;
  for (int i = 0; i < 2000; ++i) {
    if (std::optional<int> status = process_.exited()) {
      answers_.reset();
      requests_.reset();
      return status;
    }
    ::usleep(1000);
  }
  process_.reap(true);
  answers_.reset();
  requests_.reset();
  return std::nullopt;
}

Failure Child::timed_out() {
  file_at_fault_ = true;
  return file_ + ": the " + limits_.library + " library did not finish within " +
         seconds_text(cpu_allowed_) + " s of CPU time";
}

Failure Child::stalled() {
  file_at_fault_ = false;
  return file_ + ": the " + limits_.library + " worker made no progress for " +
         seconds_text(limits_.backstop) + " s";
}

// An answer refused while the pipe still delivered is malformed whatever
// the (killed) child's status.
Failure Child::verdict(int status, bool refused) {
  file_at_fault_ = true;
  const std::string& library = limits_.library;
  if (refused) return failed_on(library, file_, "malformed answer");
  const std::string worker = file_ + ": the " + library + " worker ";
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (!is_fault_signal(sig)) {
      file_at_fault_ = false;
      return worker + "was ended from outside (signal " + std::to_string(sig) + ")";
    }
    return failed_on(library, file_, "signal " + std::to_string(sig));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  if (code == kOutOfMemoryStatus) return failed_on(library, file_, "out of memory");
  if (code == kCpuLimitStatus) return timed_out();
  if (code == kNotLoadedStatus) {
    file_at_fault_ = false;
    return file_ + ": cannot start the " + library + " worker " + limits_.program.string() +
           ": exit status " + std::to_string(code);
  }
  if (code > kWriteFailedStatus && code < kWriteFailedStatus + 128) {
    file_at_fault_ = false;
    return worker + "cannot write its answer: " + error::os_error_text(code - kWriteFailedStatus);
  }
  if (code != 0) return failed_on(library, file_, "exit status " + std::to_string(code));
  return failed_on(library, file_, "malformed answer");
}

Failure Child::fail() {
  if (passed_ != Limit::kNone) {
    process_.reap(true);
    answers_.reset();
    requests_.reset();
    return passed_ == Limit::kTime ? timed_out() : stalled();
  }
  if (ended_) {
    const std::optional<int> status = ended_status();
    return verdict(status.value_or(0), !status);
  }
  const int status = process_.reap(true);
  answers_.reset();
  requests_.reset();
  return verdict(status, true);
}

std::optional<Failure> Child::finish() {
  if (!process_) return std::nullopt;
  requests_.reset();
  // The child ends once its socket closes; it must then say nothing more.
  // Its exit is waited for within a job's floor.
  begin(file_);
  const bool quiet = drained();
  if (passed_ != Limit::kNone) return fail();
  const int status = process_.reap(!quiet);
  answers_.reset();
  if (!quiet) return verdict(status, true);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return verdict(status, false);
}

}  // namespace sl_store::child
