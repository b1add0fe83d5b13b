/*
 * Starts programs as child processes whose output goes to files, ends or awaits them within a time
 * limit, and reads the state of processes from /proc. A Child owns its process from the fork until
 * wait() has reaped it; a pid that is not positive means there is nothing left to signal or reap.
 * Polling with a deadline, rather than blocking, lets a stuck child turn into a test failure
 * instead of a hang.
 */
#include "sl_testing/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sl_testing/support.hpp"

extern char** environ;

namespace sl_testing {

namespace fs = std::filesystem;

namespace {

// Each call gives a new numbered directory, so the "out" and "err" files of several children never
// mix.
fs::path output_dir() {
  static TempDir dir;  // one for the test binary, removed at its end
  static int count = 0;
  fs::path p = dir / ("child-" + std::to_string(++count));
  fs::create_directory(p);
  return p;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildSettings& settings)
    : dir_(output_dir()) {
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  const std::string out =
      settings.stdout_path ? settings.stdout_path->string() : (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which the caller keeps alive through this
  // constructor. The cast only suits the signature of execve, which does not change the strings.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    return;
  }
  if (pid == 0) {
    // With /dev/null as its input, a child that reads gets end of file at once instead of waiting
    // on the terminal.
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and static destructors inherited from the test binary, which
    // would otherwise remove the shared output directory from within the child. The code 127 is
    // what shells use for a command that cannot be run.
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (settings.file_size_limit) {
      // The soft and the hard limit are equal. A write past it raises SIGXFSZ, or fails with EFBIG
      // where that signal is ignored.
      const rlimit limit{*settings.file_size_limit, *settings.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    // The test binary's own dispositions and mask do not pass on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the mask survive exec. The defaults come first, so that a signal listed
    // in ignored_signals ends up ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::signal(sig, SIG_DFL);
    for (int sig : settings.ignored_signals) ::signal(sig, SIG_IGN);
    // The child becomes leader of a group whose id is its own pid. Doing this before exec means
    // the program never runs in the old group.
    if (settings.own_process_group && ::setpgid(0, 0) != 0) ::_exit(127);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  pid_ = pid;
}

// Only a child that was not waited for is still running or unreaped here. It is killed and then
// reaped, so that no zombie stays behind.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void Child::signal(int sig) const {
  // Without the test, the -1 left by wait() would reach kill(), where it addresses every process
  // the caller may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Child::err_so_far() const {
  // The file may not be there yet: the child opens it as it starts.
  std::ifstream in(dir_ / "err", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For a normal exit, exited is true and code is the exit status. For a death by signal, exited
// keeps its initial value and code is the signal number, such as 9 for SIGKILL.
ChildEnd Child::wait(std::chrono::milliseconds timeout) {
  ChildEnd end;
  if (pid_ <= 0) return end;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended, and that
  // successful call also reaps it.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) {
    ADD_FAILURE() << "the child " << pid_ << " did not end in time";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  } else if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.code = WTERMSIG(status);
  }
  // The kernel may give a reaped pid to another process, so the destructor and signal() must not
  // use it any more.
  pid_ = -1;
  // There is no "out" file when the settings sent standard output to another path.
  if (fs::exists(dir_ / "out")) end.out = slurp(dir_ / "out");
  end.err = slurp(dir_ / "err");
  return end;
}

ChildEnd run_child(const std::vector<std::string>& argv, const ChildSettings& settings) {
  Child child(argv, settings);
  return child.wait();
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so it is tried at least once even with a
    // timeout of zero.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool waits_for_a_lock(pid_t pid) {
  // A waiter's line: "{n}: -> FLOCK  ADVISORY  WRITE {pid} {dev}:{inode} 0 EOF".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, mode, access, holder;
    words >> number >> arrow >> kind >> mode >> access >> holder;
    // A lock holder's line has no arrow, so there the second word is the kind of lock and the line
    // does not match.
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Errors go to ec instead of being thrown, and a failed step ends the loop with what was found
  // so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");  // a process may end meanwhile
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const std::size_t close = stat.rfind(')');
  // The state follows the last parenthesis and one blank: in "12 (a) b) S 1" it is the "S". The
  // result is 0 when the process is gone or the line is too short.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::uint64_t start_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // The fields after the command: state is the 3rd field, starttime the 22nd.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // This reads the 19 fields from the 3rd to the 21st, which leaves the stream in front of the
  // start time.
  for (int i = 3; i < 22; ++i) rest >> field;
  std::uint64_t start = 0;
  rest >> start;
  return start;
}

// A pid alone does not identify a process, since it can be reused; a different start time means
// the first one has ended. A zombie counts as ended although its /proc entry is still there.
bool ended(pid_t pid, std::uint64_t start) {
  const char state = state_of(pid);
  return state == 0 || state == 'Z' || state == 'X' || start_of(pid) != start;
}

fs::path tarball(const fs::path& dir, const std::string& file,
                 const std::vector<std::string>& members) {
  // The -C option makes tar look up the members relative to dir, so the archive holds those names
  // and not the full paths.
  std::vector<std::string> argv = {"/usr/bin/tar", "-cf", (dir / file).string(), "-C",
                                   dir.string()};
  argv.insert(argv.end(), members.begin(), members.end());
  const auto r = sl_testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return dir / file;
}

}  // namespace sl_testing
