/*
 * Gives tests their scratch files, child processes and process-wide settings. Most set-up problems
 * are recorded as gtest failures rather than returned, so a caller goes on with an empty or
 * default result and the test still fails. The file helpers work on whole files in binary mode,
 * which keeps byte-for-byte comparisons exact. Child programs inherit this process's environment,
 * so a change made by clear_proxy_env reaches the programs that run starts afterwards.
 */
#include "sl_testing/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace sl_testing {

namespace fs = std::filesystem;

// create_directory returns false both for an existing name and for an error, so each attempt draws
// a new random name and a directory left by someone else is never adopted. The stored path is
// canonical, with symlinks resolved. After 100 misses path_ stays empty.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("sl-test-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
  std::error_code ec;
  // An empty path_ means no directory was made, so nothing is removed. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

fs::path sample(std::string_view relative) { return fs::path(SL_SHARED_DATA) / relative; }

fs::path program(std::string_view relative) { return fs::path(SL_BINARY_DIR) / relative; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists one level only: a subdirectory appears under its name with a marker in place of contents.
// A missing dir throws here, unlike in names_in.
Files files_of(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_directory() ? "<directory>" : slurp(entry.path());
  }
  return files;
}

// A final newline ends the last line rather than starting an empty one: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines, and a carriage return stays in its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Splits at every comma with no quoting rules and keeps empty fields: "a,,b" gives three fields,
// and an empty line gives one empty field.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(line.substr(start, comma - start));
  out.push_back(line.substr(start));
  return out;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code overload an unreadable or missing directory yields the end iterator, so
  // the result is an empty set.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void spit(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void sparse_file(const fs::path& path, std::uint64_t size) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << "cannot create " << path;
  // Extending by ftruncate writes no data, so a huge size costs little disk where the file system
  // supports holes; the content reads back as zeros.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "cannot extend " << path;
  ::close(fd);
}

// Runs argv[0] as a path, without a PATH search, and blocks until the child has closed both
// outputs and exited. argv must not be empty. An empty cwd keeps the current directory.
RunResult run(const std::vector<std::string>& argv, const fs::path& cwd) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 puts on 1
  // and 2 lose that flag and survive. The parent must also close its write ends after the spawn,
  // or the reads below would never see end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // finish the stdout that a one-by-one reader waits for.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so a finished stream
        // drops out while the other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death maps to 128 plus the signal number, as shells do: signal 9 gives 137, while a
  // plain exit(3) gives 3.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void clear_proxy_env() {
  for (const char* name : {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "all_proxy",
                           "https_proxy", "http_proxy", "no_proxy"}) {
    ::unsetenv(name);
  }
}

// Raises the default stack size for new threads to 2^50 bytes, far more than can normally be
// mapped, so later threads created with default attributes fail to start. Running threads are
// unaffected. The setting covers the whole process and is not undone here.
bool refuse_new_threads() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, std::size_t{1} << 50) == 0 &&
                   pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

}  // namespace sl_testing
