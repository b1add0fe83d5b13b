// The child's side of a contained child: its start (the death signal, the
// signals it keeps out of, its limits), the request loop, and the limits
// of each job, which start at a floor and grow with what the job states it
// will hold.
//
// The job's limits are process-wide state of the child (the kernel's
// resource limits are): one job runs at a time, on the child's one thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include "child_wire.hpp"
#include "sl_store/child.hpp"
#include "sl_store/files.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SL_STORE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_STORE_ADDRESS_SANITIZER 1
#endif
#endif

namespace sl_store::child {

namespace {

using wire::kAnswerFd;
using wire::kRequestFd;

// What the parent passed, and where the job in hand stands.
struct JobLimits {
  Settings figures;                   // the time and growth rules
  std::uint64_t cpu_at_start_ms = 0;  // the child's CPU time when the job began
  std::uint64_t held_at_start = 0;    // its address space then
  std::uint64_t stated = 0;           // what the job stated so far
  Answers* answers = nullptr;         // where the parent is told
};

// Set once by serve(); null in a program that is no child.
JobLimits* job_limits = nullptr;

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

std::uint64_t cpu_used_ms() {
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) != 0) return 0;
  const auto us = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 +
           static_cast<std::uint64_t>(t.tv_usec) / 1000;
  };
  return us(used.ru_utime) + us(used.ru_stime);
}

std::uint64_t held_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Sets the soft limits of the job in hand: its CPU time from when it began
// (in whole seconds of the child's life, one more than the parent's own
// count, so the parent normally decides and the limit holds a child whose
// parent cannot), and its address space beyond what it held then. Past the
// CPU limit the kernel sends SIGXCPU; the hard limits stay as they were.
void apply(const JobLimits& job) {
  const auto allowed = static_cast<std::uint64_t>(time_for(job.figures, job.stated).count());
  rlimit cpu{};
  if (::getrlimit(RLIMIT_CPU, &cpu) == 0) {
    rlim_t soft = (job.cpu_at_start_ms + allowed + 999) / 1000 + 1;
    if (cpu.rlim_max != RLIM_INFINITY && soft > cpu.rlim_max) soft = cpu.rlim_max;
    cpu.rlim_cur = soft;
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
#ifndef SL_STORE_ADDRESS_SANITIZER
  rlimit space{};
  if (job.held_at_start == 0 || ::getrlimit(RLIMIT_AS, &space) != 0) return;
  const std::uint64_t room =
      growth_for(job.stated, job.figures.growth_floor, job.figures.growth_per_byte);
  std::uint64_t soft = job.held_at_start + std::min(room, ~std::uint64_t{0} - job.held_at_start);
  if (space.rlim_max != RLIM_INFINITY) soft = std::min<std::uint64_t>(soft, space.rlim_max);
  space.rlim_cur = soft;
  ::setrlimit(RLIMIT_AS, &space);
#endif
}

// The signals a child takes no part in: the terminal's (the parent decides
// on them and ends its children) and those that would turn a failed write
// into a death.
constexpr int kIgnoredSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ};

// SIGXCPU from the kernel is the job's CPU limit; one sent by a process
// (si_code 0 or below) ends the child by that signal, as from outside.
extern "C" void on_cpu_limit(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code > 0) ::_exit(kCpuLimitStatus);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The dispositions first, then the terminal's signals, blocked since the
// spawn, are let through: one that came meanwhile was discarded when its
// disposition became "ignore".
void keep_out_of_signals() {
  for (int sig : kIgnoredSignals) ::signal(sig, SIG_IGN);
  struct sigaction cpu {};
  cpu.sa_sigaction = on_cpu_limit;
  cpu.sa_flags = SA_SIGINFO;
  sigemptyset(&cpu.sa_mask);
  ::sigaction(SIGXCPU, &cpu, nullptr);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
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

// The parent of process `pid` as /proc shows it, 0 when it is gone or a
// zombie (whose parent link says nothing of its own children any more).
pid_t live_parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // pid (comm) state ppid ...: the command may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') return 0;
  pid_t ppid = 0;
  const char* first = stat.data() + close + 4;
  std::from_chars(first, stat.data() + stat.size(), ppid);
  return ppid;
}

// Whether the process that spawned this child still runs: it is this
// child's parent, or the parent of a program between them (a test's
// wrapper script, which waits for the child), a few links up. The links
// are followed, never the id alone: a parent that died before the child
// asked for its death signal is no link of it any more, even while it is
// a zombie its own parent has not reaped, or once its id is reused.
bool parent_lives(std::uint64_t parent) {
  if (parent == 0 || parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  const auto pid = static_cast<pid_t>(parent);
  pid_t up = ::getppid();
  for (int link = 0; link < 4 && up > 1; ++link) {
    if (up == pid) return true;
    up = live_parent_of(up);
  }
  return false;
}

// The limits argv carries after the role, in this order: the address
// space, the parent's process id, the CPU floor, the CPU per MiB and the
// CPU cap (ms), the growth floor and the growth per byte.
constexpr int kLimitWords = 7;

std::optional<JobLimits> limits_of(char** argv, std::uint64_t& space, std::uint64_t& parent) {
  std::uint64_t v[kLimitWords];
  for (int i = 0; i < kLimitWords; ++i) {
    const std::optional<std::uint64_t> n = wire::parse_u64(argv[2 + i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  using ms = std::chrono::milliseconds;
  constexpr std::uint64_t kMostMs = std::uint64_t{1} << 40;
  if (v[2] > kMostMs || v[3] > kMostMs || v[4] > kMostMs) return std::nullopt;
  space = v[0];
  parent = v[1];
  JobLimits job;
  job.figures.time_floor = ms(static_cast<ms::rep>(v[2]));
  job.figures.time_per_mib = ms(static_cast<ms::rep>(v[3]));
  job.figures.time_limit = ms(static_cast<ms::rep>(v[4]));
  job.figures.growth_floor = v[5];
  job.figures.growth_per_byte = v[6];
  return job;
}

}  // namespace

bool is_child_call(int argc, char** argv) {
  struct stat st {};
  return argc >= 2 && argv[1] == kRole && ::fstat(kAnswerFd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void next_job() {
  if (job_limits == nullptr) return;
  JobLimits& job = *job_limits;
  job.cpu_at_start_ms = cpu_used_ms();
  job.held_at_start = held_bytes();
  job.stated = 0;
  apply(job);
}

void stated(std::uint64_t bytes) {
  if (job_limits == nullptr) return;
  JobLimits& job = *job_limits;
  job.stated = bytes > ~std::uint64_t{0} - job.stated ? ~std::uint64_t{0} : job.stated + bytes;
  apply(job);
  if (job.answers != nullptr) job.answers->tell_stated(job.stated);
}

std::expected<std::string, files::ReadError> read_input(const std::filesystem::path& path,
                                                        std::uint64_t cap) {
  auto bytes = files::read_file(path, cap);
  if (bytes) stated(bytes->size());
  return bytes;
}

void Answers::tell_stated(std::uint64_t total) {
  stated_ = total;
  stated_unsent_ = true;
  if (due_ == 0) send_stated();
}

void Answers::tell_started(std::uint64_t cpu_ms) {
  std::string frame(1, wire::kStartedKind);
  put_u64(frame, 8);
  put_u64(frame, cpu_ms);
  if (ok_ && files::write_all(kAnswerFd, frame) != 0) ok_ = false;
}

void Answers::send_stated() {
  stated_unsent_ = false;
  std::string frame(1, wire::kStatedKind);
  put_u64(frame, 8);
  put_u64(frame, stated_);
  if (ok_ && files::write_all(kAnswerFd, frame) != 0) ok_ = false;
}

void Answers::frame(char kind, std::string_view payload) {
  head(kind, payload.size());
  bytes(payload);
}

void Answers::head(char kind, std::uint64_t length) {
  if (stated_unsent_) send_stated();
  std::string head(1, kind);
  put_u64(head, length);
  if (ok_ && files::write_all(kAnswerFd, head) != 0) ok_ = false;
  due_ = length;
}

void Answers::bytes(std::string_view payload) {
  due_ -= std::min<std::uint64_t>(due_, payload.size());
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
  sound = sound && ::fcntl(fd, F_ADD_SEALS, wire::kSeals | F_SEAL_SEAL) == 0;
  if (sound) frame('M', {});
  sound = sound && ok_ && wire::send_descriptor(fd);
  if (fd >= 0) ::close(fd);
  if (!sound) ok_ = false;
}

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
  keep_out_of_signals();
  if (argc < 2 + kLimitWords) return kBadCallStatus;
  std::uint64_t space = 0, parent = 0;
  std::optional<JobLimits> limits = limits_of(argv, space, parent);
  if (!limits || !parent_lives(parent)) return kBadCallStatus;
  limit_self(space);
  Answers answers;
  limits->answers = &answers;
  static JobLimits held;  // the child's one job state, for its whole life
  held = *limits;
  job_limits = &held;
  answers.tell_started(cpu_used_ms());
  next_job();
  const Words words(argv + 2 + kLimitWords, argv + argc);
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
    char head[wire::kHeadBytes];
    if (!read_exact(kRequestFd, head, sizeof head)) return 0;
    const std::uint64_t length = get_u64(head + 1);
    if (length > max_request) return kBadCallStatus;
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (!read_exact(kRequestFd, payload.data(), payload.size())) return kBadCallStatus;
    next_job();
    if (!handle(head[0], payload)) return kBadCallStatus;
    answers.frame('Z', {});
    if (!answers.ok()) return answers.unsent_status();
  }
}

}  // namespace sl_store::child
