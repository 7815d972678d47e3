// Runs a command and reports what it cost, as /usr/bin/time -v does but at microsecond resolution:
//
//   measure FILE COMMAND [ARGS...]
//
// writes "cpu_us=<user + system> maxrss_kib=<peak resident set> status=<exit status>" to FILE
// once COMMAND has ended, and exits with COMMAND's status. SIGINT and SIGTERM are passed on to it.
//
// Why not time -v: it rounds CPU time to 10 ms. Why not wait4 in the benchmark script: a process
// forked from a large parent inherits the parent's peak resident set in its ru_maxrss, so the
// command must be forked from a small process such as this one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t child = 0;

void PassOn(int sig) {
  if (child > 0) kill(child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: measure FILE COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  struct sigaction pass = {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  sigaction(SIGINT, &pass, nullptr);
  sigaction(SIGTERM, &pass, nullptr);
  // Held back until the child is known, so that none is lost in between.
  sigset_t passed, previous;
  sigemptyset(&passed);
  sigaddset(&passed, SIGINT);
  sigaddset(&passed, SIGTERM);
  sigprocmask(SIG_BLOCK, &passed, &previous);

  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execvp(argv[2], argv + 2);
    std::perror("measure: exec");
    _exit(127);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 2;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu_us =
      (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("measure: open report");
    return 2;
  }
  std::fprintf(out, "cpu_us=%lld maxrss_kib=%ld status=%d\n", cpu_us, usage.ru_maxrss, code);
  std::fclose(out);
  return code;
}
