#include "sl_atms/worker.hpp"

#include <fcntl.h>
#include <malloc.h>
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
#include <optional>
#include <vector>

#include "sl_atms/inventory.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define SL_ATMS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_ATMS_ADDRESS_SANITIZER 1
#endif
#endif

namespace sl_atms {

namespace {

// Requests and answers travel as frames: one kind byte, the payload length
// as 8 little-endian bytes, the payload. A decoding child reads requests
// from descriptor 4:
//   'P' (u64 SDR path length, SDR path, GEO path)  decode this pair next
// and every job's answer goes through descriptor 3:
//   'S' (1 byte: 0 SDR, 1 GEO)  the file the child works on from now on
//   'E' (text)                  the job failed with this message
//   'J' (text)                  the inventory record as pretty JSON
//   'G' (152 bytes)             scans, SDR and GEO user block (u64 each),
//                               SDR and GEO digest (64 bytes each)
//   'A' (values)                after 'G': the factors (f32)
//   'M' (empty)                 after 'A': the other arrays' memory file
//                               comes over the request socket (see
//                               send_arrays)
//   'Z' (empty)                 the answer is complete
constexpr int kAnswerFd = 3;
constexpr int kRequestFd = 4;
constexpr int kOutOfMemoryStatus = 3;
constexpr int kBadCallStatus = 4;
constexpr int kUnsentStatus = 5;
constexpr std::uint64_t kMaxMessage = 1 << 20;
constexpr std::uint64_t kMaxRequest = 1 << 20;
constexpr int kKeptArrayBytes = 32 << 20;  // the most glibc takes from the heap
constexpr int kKeptHeapBytes = 1 << 30;
// A memory file the parent maps must never shrink under it (that would be
// a SIGBUS in the parent), grow or change.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr std::uint64_t kMaxInventoryText = std::uint64_t{1} << 30;
constexpr std::size_t kGranuleHeader = 3 * 8 + 2 * 64;
constexpr std::size_t kHeader = 9;

// ---- both sides ----

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t value = 0;
  for (int i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Reads whole frames from a pipe or socket; any short read is the end.
class Frames {
 public:
  explicit Frames(int fd) : fd_(fd) {}

  bool exact(void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended_ = true;
        return false;
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  /// The next frame's kind and length, or nothing at the end of the pipe.
  std::optional<std::pair<char, std::uint64_t>> header() {
    char head[kHeader];
    if (!exact(head, sizeof head)) return std::nullopt;
    return std::pair{head[0], get_u64(head + 1)};
  }

  /// A text payload, the buffer growing with what arrives.
  bool text(std::uint64_t length, std::string& out) {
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

  /// Whether the stream ended (the other side closed it or died).
  bool ended() const { return ended_; }

 private:
  int fd_;
  bool ended_ = false;
};

// ---- the child's side ----

void limit_child() {
#ifndef SL_ATMS_ADDRESS_SANITIZER
  const rlimit space{kWorkerAddressSpace, kWorkerAddressSpace};
  setrlimit(RLIMIT_AS, &space);
#endif
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

struct Sender {
  bool ok = true;

  void frame(char kind, std::string_view payload) {
    header(kind, payload.size());
    bytes(payload);
  }
  void header(char kind, std::uint64_t length) {
    char head[kHeader];
    head[0] = kind;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>(length >> (8 * i));
    bytes(std::string_view(head, sizeof head));
  }
  void bytes(std::string_view payload) {
    if (ok && sl_store::files::write_all(kAnswerFd, payload) != 0) ok = false;
  }
  template <class T>
  void values(const std::vector<T>& list) {
    header('A', list.size() * sizeof(T));
    bytes(std::string_view(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(T)));
  }
};

void send_inventory(Sender& send, const std::string& file, const ToolStamp& stamp) {
  Result<Inventory> record = inventory(file, stamp);
  if (!record) return send.frame('E', record.error().message);
  std::string text;
  try {
    text = pretty(record->to_json());
  } catch (const nlohmann::json::exception& e) {
    return send.frame('E', e.what());
  }
  send.frame('J', text);
}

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

// Hands a descriptor to the parent over the request socket, with one byte.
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

// The seven large arrays, in the order of GranuleArrays, go into a memory
// file that is sealed against any change and handed over the request
// socket; the 'M' frame says it is on its way. The parent maps the pages
// the child wrote instead of copying every value through the pipe into
// fresh memory.
void send_arrays(Sender& send, const Granule& g) {
  const int fd = ::memfd_create("sl-atms-granule", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool ok = fd >= 0;
  for (const auto* list : {&g.brightness_temperature, &g.latitude, &g.longitude,
                           &g.satellite_zenith, &g.satellite_azimuth, &g.solar_zenith}) {
    const std::string_view bytes(reinterpret_cast<const char*>(list->data()),
                                 list->size() * sizeof(float));
    ok = ok && sl_store::files::write_all(fd, bytes) == 0;
  }
  ok = ok && sl_store::files::write_all(
                 fd, std::string_view(reinterpret_cast<const char*>(g.beam_time.data()),
                                      g.beam_time.size() * sizeof(double))) == 0;
  ok = ok && ::fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) == 0;
  if (ok) send.frame('M', {});
  ok = ok && send.ok && send_descriptor(fd);
  if (fd >= 0) ::close(fd);
  if (!ok) send.ok = false;
}

void send_granule(Sender& send, const std::string& sdr, const std::string& geo,
                  std::uint64_t max_elements) {
  Result<Granule> g = decode_granule(sdr, geo, max_elements, [&](std::size_t file) {
    send.frame('S', std::string_view(file == 0 ? "\0" : "\1", 1));
  });
  if (!g) return send.frame('E', g.error().message);
  std::string head;
  put_u64(head, g->scans);
  put_u64(head, g->sdr_user_block);
  put_u64(head, g->geo_user_block);
  head += g->sdr_sha256;
  head += g->geo_sha256;
  send.frame('G', head);
  send.values(g->factors);
  send_arrays(send, *g);
}

// The decoding child's loop: one pair per request, each answer complete
// with its 'Z' before the next request is read. The end of the request
// socket is the clean end; a malformed request is a bad call.
int serve_granules(Sender& send, std::uint64_t max_elements) {
  // Pair after pair needs arrays of much the same sizes: freed memory stays
  // in the heap (no mapping of its own per large array, no trimming), so the
  // next pair reuses pages already faulted in instead of clearing new ones.
  // What is kept is bounded by the largest pair, within the address limit.
  mallopt(M_MMAP_THRESHOLD, kKeptArrayBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  Frames requests(kRequestFd);
  for (;;) {
    std::optional<std::pair<char, std::uint64_t>> frame = requests.header();
    if (!frame) return 0;
    std::string payload;
    if (frame->first != 'P' || frame->second < 8 || frame->second > kMaxRequest ||
        !requests.text(frame->second, payload)) {
      return kBadCallStatus;
    }
    const std::uint64_t sdr_length = get_u64(payload.data());
    if (sdr_length > payload.size() - 8) return kBadCallStatus;
    send_granule(send, payload.substr(8, sdr_length), payload.substr(8 + sdr_length), max_elements);
    send.frame('Z', {});
    if (!send.ok) return kUnsentStatus;
  }
}

// ---- the parent's side ----

std::string failed_on(std::string_view file, std::string_view why) {
  return std::string(file) + ": the HDF5 library failed on this file (" + std::string(why) + ")";
}

struct Child {
  pid_t pid = -1;
  int fd = -1;       // the answers
  int request = -1;  // the requests, when asked for
};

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
// back its heap with transparent huge pages (added to any tunables already
// set). A fresh child's first pair touches some 20 MiB of new heap, which
// in 2 MiB pages is a few dozen page faults instead of thousands.
std::vector<std::string> child_environment() {
  constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
  constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
  std::vector<std::string> env;
  bool tuned = false;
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

// Spawns the worker program with the role's arguments: standard input,
// output and error on /dev/null, the answer pipe as descriptor 3, the
// request socket (when asked for) as descriptor 4, default signal
// dispositions and an empty signal mask. The requests go over a socket
// rather than a pipe so that writing to a child that died is an error
// (MSG_NOSIGNAL), never a SIGPIPE in the parent.
Result<Child> spawn(const WorkerSettings& worker, const std::vector<std::string>& args,
                    std::string_view label, bool with_requests = false) {
  auto os_failure = [&](int err) {
    return fail(std::string(label) + ": cannot start the HDF5 worker " + worker.program.string() +
                ": " + sl_store::error::os_error_text(err));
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
  if (with_requests) {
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

  std::vector<std::string> words = {worker.program.string(), std::string(kWorkerRole)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, kAnswerFd);
  if (with_requests) posix_spawn_file_actions_adddup2(&actions, sockets[1], kRequestFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  std::vector<std::string> env_words = child_environment();
  std::vector<char*> env;
  for (std::string& w : env_words) env.push_back(w.data());
  env.push_back(nullptr);
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(write_end);
  if (with_requests) ::close(sockets[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    if (with_requests) ::close(sockets[0]);
    return os_failure(spawned);
  }
  if (worker.on_child) worker.on_child(pid);
  return Child{pid, ends[0], sockets[0]};
}

// Sends one whole frame over the request socket; false when the child is
// gone (its answer or its status then tells what happened).
bool send_request(int fd, char kind, std::string_view payload) {
  std::string frame(1, kind);
  put_u64(frame, payload.size());
  frame += payload;
  std::string_view left = frame;
  while (!left.empty()) {
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Ends the child (killed first when the answer was cut short) and gives
// its wait status.
int reap(const Child& child, bool kill_first) {
  if (kill_first) ::kill(child.pid, SIGKILL);
  ::close(child.fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The verdict on a finished child: nothing when it answered in full and
// exited 0, else the one line that names the file. An answer refused while
// the pipe still delivered is malformed whatever the (killed) child's status.
std::optional<std::string> verdict(int status, bool complete, bool refused, std::string_view file) {
  if (refused) return failed_on(file, "malformed answer");
  if (!complete) {
    if (WIFSIGNALED(status)) return failed_on(file, "signal " + std::to_string(WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus)
      return failed_on(file, "out of memory");
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      return failed_on(file, "exit status " + std::to_string(WEXITSTATUS(status)));
    }
    return failed_on(file, "malformed answer");
  }
  if (WIFSIGNALED(status)) return failed_on(file, "signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed_on(file, "exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return std::nullopt;
}

bool is_digest(std::string_view text) { return sl_nexrad::s3::is_hex_sha256(text); }

// Takes the memory file the child handed over the request socket and maps
// it read-only, once it shows that it is sealed against any change and
// holds exactly the arrays of `beams` beams. False when anything is amiss.
bool receive_arrays(int socket, std::uint64_t beams, GranuleArrays& arrays) {
  DescriptorMessage m(0);
  msghdr& message = m.message;
  ssize_t got;
  while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int fd = -1;
  const cmsghdr* c = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
      c->cmsg_len == CMSG_LEN(sizeof(int))) {
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  if (fd < 0) return false;
  const std::uint64_t bytes = beams * (kChannels + 5) * sizeof(float) + beams * sizeof(double);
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
  if (!sound) return false;
  if (at == MAP_FAILED) {
    if (map_errno == ENOMEM) throw std::bad_alloc();
    return false;
  }
  if (at != nullptr) {
    arrays.mapping = std::shared_ptr<const void>(
        at, [bytes](const void* p) { ::munmap(const_cast<void*>(p), bytes); });
  }
  // Floats first, then the beam times: beams is a multiple of 96, so the
  // times start 8-byte aligned.
  const auto* floats = static_cast<const float*>(at);
  arrays.brightness_temperature = {floats, beams * kChannels};
  floats += beams * kChannels;
  for (std::span<const float>* field :
       {&arrays.latitude, &arrays.longitude, &arrays.satellite_zenith, &arrays.satellite_azimuth,
        &arrays.solar_zenith}) {
    *field = {floats, beams};
    floats += beams;
  }
  arrays.beam_time = {reinterpret_cast<const double*>(floats), beams};
  return true;
}

// The granule frames after 'E' or 'G', checked against the shapes the
// header states before anything is allocated or mapped. False when
// malformed.
bool read_granule(Frames& answer, std::uint64_t length, std::uint64_t max_elements, int socket,
                  ReceivedGranule& received) {
  Granule& g = received.granule;
  if (length != kGranuleHeader) return false;
  char head[kGranuleHeader];
  if (!answer.exact(head, sizeof head)) return false;
  g.scans = get_u64(head);
  g.sdr_user_block = get_u64(head + 8);
  g.geo_user_block = get_u64(head + 16);
  g.sdr_sha256.assign(head + 24, 64);
  g.geo_sha256.assign(head + 88, 64);
  if (!is_digest(g.sdr_sha256) || !is_digest(g.geo_sha256)) return false;
  if (g.scans > max_elements / (kBeams * kChannels)) return false;
  const std::uint64_t beams = g.scans * kBeams;

  std::optional<std::pair<char, std::uint64_t>> frame = answer.header();
  if (!frame || frame->first != 'A' || frame->second % sizeof(float) != 0) return false;
  const std::uint64_t n = frame->second / sizeof(float);
  if (n > max_elements) return false;
  // The list grows with the values that arrived, a step at a time: a
  // stated length the child never sends costs nothing.
  constexpr std::size_t kStep = (std::size_t{1} << 20) / sizeof(float);
  g.factors.clear();
  while (g.factors.size() < n) {
    const std::size_t at = g.factors.size();
    const std::size_t step = std::min<std::size_t>(kStep, static_cast<std::size_t>(n) - at);
    g.factors.resize(at + step);
    if (!answer.exact(g.factors.data() + at, step * sizeof(float))) return false;
  }
  const std::uint64_t v = g.factors.size();
  if (v < 2 || v % 2 != 0 || g.scans % (v / 2) != 0) return false;
  frame = answer.header();
  if (!frame || frame->first != 'M' || frame->second != 0) return false;
  return receive_arrays(socket, beams, received.arrays);
}

bool read_closing(Frames& answer) {
  std::optional<std::pair<char, std::uint64_t>> frame = answer.header();
  return frame && frame->first == 'Z' && frame->second == 0;
}

// Whether nothing follows in the pipe (it ends: the child closed it).
bool nothing_more(Frames& answer) {
  char extra;
  return !answer.exact(&extra, 1);
}

bool read_end(Frames& answer) { return read_closing(answer) && nothing_more(answer); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_worker_call(int argc, char** argv) {
  struct stat st {};
  return argc >= 2 && argv[1] == kWorkerRole && ::fstat(kAnswerFd, &st) == 0 &&
         S_ISFIFO(st.st_mode);
}

int worker_main(int argc, char** argv) {
  limit_child();
  const std::vector<std::string> args(argv + 2, argv + argc);
  Sender send;
  try {
    if (args.size() == 4 && args[0] == "inventory") {
      send_inventory(send, args[1], ToolStamp{args[2], args[3]});
      send.frame('Z', {});
    } else if (std::optional<std::uint64_t> cap;
               args.size() == 2 && args[0] == "decode" && (cap = parse_u64(args[1]))) {
      return serve_granules(send, *cap);
    } else {
      return kBadCallStatus;
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryStatus;
  }
  return send.ok ? 0 : kUnsentStatus;
}

Result<std::string> contained_inventory(const WorkerSettings& worker, std::string_view file,
                                        const ToolStamp& stamp) {
  Result<Child> child =
      spawn(worker, {"inventory", std::string(file), stamp.tool, stamp.source_rev}, file);
  if (!child) return std::unexpected(child.error());
  Frames answer(child->fd);
  std::optional<std::string> message;
  std::string text;
  bool complete = false;
  if (auto frame = answer.header()) {
    if (frame->first == 'E' && frame->second <= kMaxMessage) {
      complete = answer.text(frame->second, text) && read_end(answer);
      message = std::move(text);
    } else if (frame->first == 'J' && frame->second <= kMaxInventoryText) {
      complete = answer.text(frame->second, text) && read_end(answer);
    }
  }
  // The record must be one JSON value that opens as an inventory record does.
  const std::string opening = "{\n  \"schema\": \"" + std::string(kInventorySchema) + "\",";
  if (complete && !message) complete = text.starts_with(opening) && nlohmann::json::accept(text);
  const bool refused = !complete && !answer.ended();
  const int status = reap(*child, !complete);
  if (std::optional<std::string> bad = verdict(status, complete, refused, file)) return fail(*bad);
  if (message) return fail(*message);
  return text;
}

GranuleWorker::GranuleWorker(WorkerSettings worker, std::uint64_t max_elements)
    : worker_(std::move(worker)), max_elements_(max_elements) {}

GranuleWorker::~GranuleWorker() { end(true); }

void GranuleWorker::end(bool kill_first) {
  if (pid_ < 0) return;
  ::close(requests_);
  requests_ = -1;
  status_ = reap(Child{pid_, answers_, -1}, kill_first);
  pid_ = -1;
}

Result<ReceivedGranule> GranuleWorker::decode(std::string_view sdr_path,
                                              std::string_view geo_path) {
  if (pid_ < 0) {
    Result<Child> child = spawn(worker_, {"decode", std::to_string(max_elements_)}, sdr_path, true);
    if (!child) return std::unexpected(child.error());
    pid_ = child->pid;
    answers_ = child->fd;
    requests_ = child->request;
  }
  last_file_ = std::string(sdr_path);
  std::string request;
  put_u64(request, sdr_path.size());
  request += sdr_path;
  request += geo_path;
  // A child that is gone shows it in its answer, read all the same.
  send_request(requests_, 'P', request);

  Frames answer(answers_);
  std::size_t on_file = 0;
  std::optional<std::string> message;
  ReceivedGranule received;
  bool complete = false;
  for (;;) {
    std::optional<std::pair<char, std::uint64_t>> frame = answer.header();
    if (!frame) break;
    if (frame->first == 'S') {
      unsigned char file = 2;
      if (frame->second != 1 || !answer.exact(&file, 1) || file > 1) break;
      on_file = file;
      continue;
    }
    if (frame->first == 'E' && frame->second <= kMaxMessage) {
      std::string text;
      complete = answer.text(frame->second, text) && read_closing(answer);
      message = std::move(text);
    } else if (frame->first == 'G') {
      complete = read_granule(answer, frame->second, max_elements_, requests_, received) &&
                 read_closing(answer);
    }
    break;
  }
  last_file_ = std::string(on_file == 0 ? sdr_path : geo_path);
  if (!complete) {
    const bool refused = !answer.ended();
    end(true);
    return fail(*verdict(status_, false, refused, last_file_));
  }
  if (message) {
    // The child's own message, unless the child then ends badly.
    if (Result<void> ended = finish(); !ended) return std::unexpected(ended.error());
    return fail(*message);
  }
  received.granule.sdr_path = std::string(sdr_path);
  received.granule.geo_path = std::string(geo_path);
  received.granule.spacecraft = spacecraft_of(sdr_path);
  return received;
}

Result<void> GranuleWorker::finish() {
  if (pid_ < 0) return {};
  ::close(requests_);
  requests_ = -1;
  Frames answer(answers_);
  const bool quiet = nothing_more(answer);
  const int status = reap(Child{pid_, answers_, -1}, !quiet);
  pid_ = -1;
  if (std::optional<std::string> bad = verdict(status, true, !quiet, last_file_)) return fail(*bad);
  return {};
}

Result<Granule> contained_granule(const WorkerSettings& worker, std::string_view sdr_path,
                                  std::string_view geo_path, std::uint64_t max_elements) {
  GranuleWorker child(worker, max_elements);
  Result<ReceivedGranule> received = child.decode(sdr_path, geo_path);
  if (!received) return std::unexpected(received.error());
  if (Result<void> ended = child.finish(); !ended) return std::unexpected(ended.error());
  Granule granule = std::move(received->granule);
  const GranuleArrays& arrays = received->arrays;
  auto copy = [](auto view) { return std::vector(view.begin(), view.end()); };
  granule.brightness_temperature = copy(arrays.brightness_temperature);
  granule.latitude = copy(arrays.latitude);
  granule.longitude = copy(arrays.longitude);
  granule.satellite_zenith = copy(arrays.satellite_zenith);
  granule.satellite_azimuth = copy(arrays.satellite_azimuth);
  granule.solar_zenith = copy(arrays.solar_zenith);
  granule.beam_time = copy(arrays.beam_time);
  return granule;
}

}  // namespace sl_atms
