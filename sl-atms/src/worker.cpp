#include "sl_atms/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

// The answer travels through descriptor 3 of the child as frames: one kind
// byte, the payload length as 8 little-endian bytes, the payload.
//   'S' (1 byte: 0 SDR, 1 GEO)  the file the child works on from now on
//   'E' (text)                  the job failed with this message
//   'J' (text)                  the inventory record as pretty JSON
//   'G' (152 bytes)             scans, SDR and GEO user block (u64 each), SDR and GEO digest (64
//   bytes each) 'A' (values)                after 'G': factors, brightness temperatures, five angle
//   fields (f32), beam times (f64) 'Z' (empty)                 the answer is complete
constexpr int kAnswerFd = 3;
constexpr int kOutOfMemoryStatus = 3;
constexpr int kBadCallStatus = 4;
constexpr int kUnsentStatus = 5;
constexpr std::uint64_t kMaxMessage = 1 << 20;
constexpr std::uint64_t kMaxInventoryText = std::uint64_t{1} << 30;
constexpr std::size_t kGranuleHeader = 3 * 8 + 2 * 64;
constexpr std::size_t kHeader = 9;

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

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t value = 0;
  for (int i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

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
  for (const std::vector<float>* list :
       {&g->factors, &g->brightness_temperature, &g->latitude, &g->longitude, &g->satellite_zenith,
        &g->satellite_azimuth, &g->solar_zenith}) {
    send.values(*list);
  }
  send.values(g->beam_time);
}

// ---- the parent's side ----

std::string failed_on(std::string_view file, std::string_view why) {
  return std::string(file) + ": the HDF5 library failed on this file (" + std::string(why) + ")";
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

// Spawns the worker program with the role's arguments: standard input,
// output and error on /dev/null, the answer pipe as descriptor 3, default
// signal dispositions and an empty signal mask.
Result<Child> spawn(const WorkerSettings& worker, const std::vector<std::string>& args,
                    std::string_view label) {
  auto os_failure = [&](int err) {
    return fail(std::string(label) + ": cannot start the HDF5 worker " + worker.program.string() +
                ": " + sl_store::error::os_error_text(err));
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  // The write end is moved above the standard descriptors and 3, so its
  // dup2 onto 3 always makes a new descriptor without close-on-exec.
  const int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  const int dup_errno = errno;
  ::close(ends[1]);
  if (write_end < 0) {
    ::close(ends[0]);
    return os_failure(dup_errno);
  }
  ::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for large answers; best effort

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
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(write_end);
  if (spawned != 0) {
    ::close(ends[0]);
    return os_failure(spawned);
  }
  if (worker.on_child) worker.on_child(pid);
  return Child{pid, ends[0]};
}

// Reads whole frames from the child's pipe; any short read is the end.
class Answer {
 public:
  explicit Answer(int fd) : fd_(fd) {}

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

  /// Whether the pipe ended (the child closed it or died).
  bool ended() const { return ended_; }

 private:
  int fd_;
  bool ended_ = false;
};

// Ends the child (killed first when the answer was cut short) and gives
// its wait status.
int finish(const Child& child, bool kill_first) {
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

// The granule frames after 'E' or 'G', checked against the shapes the
// header states before anything is allocated. False when malformed.
bool read_granule(Answer& answer, std::uint64_t length, std::uint64_t max_elements, Granule& g) {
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

  auto values = [&](auto& list, std::optional<std::uint64_t> count) {
    using T = typename std::remove_reference_t<decltype(list)>::value_type;
    std::optional<std::pair<char, std::uint64_t>> frame = answer.header();
    if (!frame || frame->first != 'A' || frame->second % sizeof(T) != 0) return false;
    const std::uint64_t n = frame->second / sizeof(T);
    if (count ? n != *count : n > max_elements) return false;
    // The list grows with the values that arrived, a step at a time: a
    // stated length the child never sends costs nothing.
    constexpr std::size_t kStep = (std::size_t{1} << 20) / sizeof(T);
    list.clear();
    while (list.size() < n) {
      const std::size_t at = list.size();
      const std::size_t step = std::min<std::size_t>(kStep, static_cast<std::size_t>(n) - at);
      list.resize(at + step);
      if (!answer.exact(list.data() + at, step * sizeof(T))) return false;
    }
    return true;
  };
  if (!values(g.factors, std::nullopt)) return false;
  const std::uint64_t v = g.factors.size();
  if (v < 2 || v % 2 != 0 || g.scans % (v / 2) != 0) return false;
  if (!values(g.brightness_temperature, beams * kChannels)) return false;
  for (std::vector<float>* field :
       {&g.latitude, &g.longitude, &g.satellite_zenith, &g.satellite_azimuth, &g.solar_zenith}) {
    if (!values(*field, beams)) return false;
  }
  return values(g.beam_time, beams);
}

bool read_end(Answer& answer) {
  std::optional<std::pair<char, std::uint64_t>> frame = answer.header();
  char extra;
  return frame && frame->first == 'Z' && frame->second == 0 && !answer.exact(&extra, 1);
}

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
    } else if (std::optional<std::uint64_t> cap;
               args.size() == 4 && args[0] == "decode" && (cap = parse_u64(args[3]))) {
      send_granule(send, args[1], args[2], *cap);
    } else {
      return kBadCallStatus;
    }
    send.frame('Z', {});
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
  Answer answer(child->fd);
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
  const int status = finish(*child, !complete);
  if (std::optional<std::string> bad = verdict(status, complete, refused, file)) return fail(*bad);
  if (message) return fail(*message);
  return text;
}

Result<Granule> contained_granule(const WorkerSettings& worker, std::string_view sdr_path,
                                  std::string_view geo_path, std::uint64_t max_elements) {
  Result<Child> child =
      spawn(worker,
            {"decode", std::string(sdr_path), std::string(geo_path), std::to_string(max_elements)},
            sdr_path);
  if (!child) return std::unexpected(child.error());
  Answer answer(child->fd);
  std::size_t on_file = 0;
  std::optional<std::string> message;
  Granule granule;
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
      complete = answer.text(frame->second, text) && read_end(answer);
      message = std::move(text);
    } else if (frame->first == 'G') {
      complete = read_granule(answer, frame->second, max_elements, granule) && read_end(answer);
    }
    break;
  }
  const bool refused = !complete && !answer.ended();
  const int status = finish(*child, !complete);
  if (std::optional<std::string> bad =
          verdict(status, complete, refused, on_file == 0 ? sdr_path : geo_path)) {
    return fail(*bad);
  }
  if (message) return fail(*message);
  granule.sdr_path = std::string(sdr_path);
  granule.geo_path = std::string(geo_path);
  granule.spacecraft = spacecraft_of(sdr_path);
  return granule;
}

}  // namespace sl_atms
