/*
 * Runs a real mosquitto broker as a child process on a loopback port, with TLS and password login.
 * The constructor writes the certificates, password file and configuration, spawns the broker and
 * returns once the port accepts a connection or the attempts have failed. port_ stays 0 until a
 * connection succeeds, and a positive pid_ means a child still has to be stopped and reaped. The
 * broker's log and output go to files that log() reads back.
 */
#include "sl_testing/mosquitto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "sockets.hpp"

extern char** environ;

namespace sl_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port that was free a moment ago.
int free_port() {
  int port = 0;
  int fd = detail::listen_loopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A true result also reaps the child, so it comes only once per process; the caller must then
// forget the pid.
bool exited(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

Mosquitto::Mosquitto(const TestCa& ca, const std::string& credential) : dir_(tmp_.path()) {
  const TlsIdentity server = ca.issue_server();
  spit(dir_ / "ca.pem", ca.cert_pem());
  spit(dir_ / "server.pem", server.cert_pem);
  spit(dir_ / "server.key", server.key_pem);
  const fs::path passwords = dir_ / "passwords";
  // The credential serves as both user name and password.
  RunResult made =
      run({"/usr/bin/mosquitto_passwd", "-c", "-b", passwords.string(), credential, credential});
  if (made.exit_code != 0) {
    ADD_FAILURE() << "mosquitto_passwd failed: " << made.err;
    return;
  }
  // A port taken between the probe and the broker's bind: try another.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = free_port();
    const fs::path conf = dir_ / "mosquitto.conf";
    // Started as root, mosquitto switches to another account unless told `user root`, and that
    // account might not be able to read these files.
    spit(conf, "listener " + std::to_string(port) + " 127.0.0.1\n" + "cafile " +
                   (dir_ / "ca.pem").string() + "\n" + "certfile " +
                   (dir_ / "server.pem").string() + "\n" + "keyfile " +
                   (dir_ / "server.key").string() + "\n" + "allow_anonymous false\n" +
                   "password_file " + passwords.string() + "\n" + "persistence false\n" +
                   "log_type all\n" + "log_dest file " + (dir_ / "mosquitto.log").string() + "\n" +
                   "user root\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir_ / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error copies descriptor 1, so this must follow the open of stdout.txt. O_APPEND
    // there keeps the output of earlier attempts.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = "/usr/sbin/mosquitto", flag = "-c", path = conf.string();
    char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start mosquitto";
      return;
    }
    pid_ = pid;
    // Bounded: at most 5 s for the port to accept a connection.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A broker that exits early, for example because its port was taken, leaves port_ at 0 and
      // pid_ at -1, which sends the outer loop to a new port.
      if (exited(pid_)) {
        pid_ = -1;
        break;
      }
      int fd = detail::connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Still running but not accepting after 5 s: this is no port clash, so the broker is killed
    // and no further attempt is made.
    if (port_ == 0 && pid_ > 0) {
      stop(SIGKILL);
      break;
    }
  }
  if (port_ == 0) ADD_FAILURE() << "mosquitto did not listen within 5 s:\n" << log();
}

Mosquitto::~Mosquitto() { terminate(); }

std::string Mosquitto::address() const { return "127.0.0.1:" + std::to_string(port_); }

// A file that does not exist yet adds nothing to the text.
std::string Mosquitto::log() const {
  std::ifstream in(dir_ / "mosquitto.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream out(dir_ / "stdout.txt", std::ios::binary);
  text.append((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  return text;
}

// Searches the whole log from the start, so a line written before the call counts too. The text is
// checked before the deadline, so even a wait of 0 looks once.
bool Mosquitto::wait_for_log(std::string_view text, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void Mosquitto::terminate() { stop(SIGTERM); }

void Mosquitto::kill() { stop(SIGKILL); }

// Does nothing without a child, so the destructor may follow an explicit terminate() or kill(). A
// broker that ignores the signal for 2 s gets SIGKILL, and the blocking waitpid() then reaps it.
void Mosquitto::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!exited(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

}  // namespace sl_testing
