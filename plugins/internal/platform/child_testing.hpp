// Test support for tests that run another program: started with an environment of the test's
// choosing, standard input from /dev/null, standard output and error gathered through pipes, its
// exit status read back, signals sent. No GoogleTest in here; a failure to start throws
// std::runtime_error, which a test reports as a failure.
//
// Thread safety: a ChildProcess belongs to one test thread; its own reader thread fills the output
// under a lock, so Stdout and Stderr may be read while the program runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::testing {

// "K=V" entries: `env`, and when `inherit` is set, every variable of this process that `env` does
// not name.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& env,
                                            bool inherit) {
  std::vector<std::string> entries;
  for (char** e = environ; inherit && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) entries.emplace_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path) with exactly `environment`, with the default dispositions of
  // SIGINT, SIGTERM and SIGPIPE and an empty signal mask, whatever the test process has set up.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> envp;
    for (std::string& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    reader_ = std::thread([this, out = out[0], err = err[0]] { ReadOutputs(out, err); });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // A program still running is killed (SIGKILL) and reaped.
  ~ChildProcess() {
    if (!Exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    DrainOutput();
  }

  pid_t Pid() const { return pid_; }
  bool Signal(int sig) { return ::kill(pid_, sig) == 0; }

  // Whether it has exited, reaping it once it has. Programs that it started may still hold its
  // output open: DrainOutput waits for them.
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  // The exit status, or 128 + the signal that ended it; nullopt before Exited has seen it end.
  std::optional<int> Status() const { return status_; }

  // Waits until the program and everything it started have closed their output, so that Stdout
  // and Stderr hold all of it.
  void DrainOutput() {
    if (reader_.joinable()) reader_.join();
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  void ReadOutputs(int out, int err) {
    pollfd fds[2] = {{.fd = out, .events = POLLIN, .revents = 0},
                     {.fd = err, .events = POLLIN, .revents = 0}};
    std::string* sinks[2] = {&stdout_, &stderr_};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll skips it from now on
          continue;
        }
        std::lock_guard lock(mu_);
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string stdout_;
  std::string stderr_;
};

}  // namespace platform::testing
