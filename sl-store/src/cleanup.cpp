#include "sl_store/cleanup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sl_store::cleanup {

namespace {

// A slot's life: free, being filled by the thread that claimed it, armed
// (the path is whole and a signal acts on it), taken by a handler, or held
// by a handler for the directory pass. Only a thread that moves a slot out
// of "armed" by a compare-and-swap touches its path afterwards, so a handler
// never reads a path that is being rewritten.
enum State : int { kFree = 0, kFilling = 1, kArmed = 2, kTaken = 3, kDirectoryLater = 4 };

enum class Kind : int { File, Directory, Process };

// Enough for the temporaries, lock and directories of a few outputs at once
// (a staged decode registers one per array file); the storage is touched
// only where slots are used.
constexpr int kSlots = 256;

struct Slot {
  std::atomic<int> state{kFree};
  Kind kind = Kind::File;
  std::uint64_t order = 0;  ///< registration order: directories go latest first
  pid_t pid = 0;            ///< a process to end (Kind::Process)
  char path[PATH_MAX]{};
};

// Initialised at compile time (all zero, in .bss): a start-up loop over the
// slots would touch every one of their 256 pages in every process, each
// contained child included. Measured: sl_atms --help 593 page faults
// against 848, 41.7 ms against 46.4 ms (medians of 60 alternating starts,
// load 7 on 8 cores).
constinit Slot slots[kSlots];
std::atomic<std::uint64_t> registrations{0};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slot states");

int claim(const std::filesystem::path& path, Kind kind, pid_t pid = 0) {
  const std::string& text = path.native();
  if (kind != Kind::Process &&
      (text.empty() || text.size() >= PATH_MAX || text.find('\0') != std::string::npos)) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    Slot& slot = slots[i];
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.kind = kind;
    slot.pid = pid;
    slot.order = registrations.fetch_add(1);
    slot.state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;
}

bool take(Slot& slot, int from) {
  int expected = from;
  return slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
}

extern "C" void on_terminating_signal(int sig) {
  const int saved = errno;
  remove_registered();
  // The default action of the same signal ends the process, so the parent
  // learns how it ended; it is delivered once the handler unblocks it here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

Entry Entry::file(const std::filesystem::path& path) { return Entry(claim(path, Kind::File)); }

Entry Entry::directory(const std::filesystem::path& path) {
  return Entry(claim(path, Kind::Directory));
}

Entry Entry::process(pid_t pid) {
  if (pid <= 0) return Entry();
  return Entry(claim({}, Kind::Process, pid));
}

Entry::Entry(Entry&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

Entry& Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void Entry::release() noexcept {
  if (slot_ < 0) return;
  // A handler that took the slot already owns it; the process is ending.
  int expected = kArmed;
  slots[slot_].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
  slot_ = -1;
}

void remove_registered() noexcept {
  // The processes first, so that no child works on once its run ends; then
  // the files: a directory can go only once it is empty.
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != kArmed || !take(slot, kArmed)) continue;
    if (slot.kind == Kind::Process) {
      ::kill(slot.pid, SIGKILL);
    } else if (slot.kind == Kind::File) {
      ::unlink(slot.path);
    } else {
      slot.state.store(kDirectoryLater, std::memory_order_release);
    }
  }
  // Then the directories, the latest registered first: a directory made
  // inside another was registered after it.
  for (;;) {
    Slot* latest = nullptr;
    for (Slot& slot : slots) {
      if (slot.state.load(std::memory_order_acquire) != kDirectoryLater) continue;
      if (latest == nullptr || slot.order > latest->order) latest = &slot;
    }
    if (latest == nullptr) break;
    if (take(*latest, kDirectoryLater)) ::rmdir(latest->path);
  }
}

void signal_processes(int sig) noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != kArmed || slot.kind != Kind::Process)
      continue;
    ::kill(slot.pid, sig);
  }
}

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction handle {};
  handle.sa_handler = on_terminating_signal;
  sigemptyset(&handle.sa_mask);
  const int terminating[] = {SIGINT, SIGTERM, SIGHUP};
  // While one of them is handled the others wait: the cleanup runs once.
  for (int sig : terminating) sigaddset(&handle.sa_mask, sig);
  for (int sig : terminating) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &handle, nullptr);
  }
}

}  // namespace sl_store::cleanup
