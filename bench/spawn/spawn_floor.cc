// spawn-floor PROGRAM [ARG...]: the least that any host of a program does,
// and nothing more.  It starts as the host starts (a static, position-
// independent program on glibc), starts PROGRAM as its child with vfork +
// execve, as the native vfork tree starts its own children, and waits for
// it.  spawn-bench runs the native trees under it: what that costs over the
// tree alone is a cost that no host running its programs as processes of
// their own can go below.  (Not posix_spawn, whose own work, a stack mapped
// for its child and every signal's action read there, is no host's need:
// some 0.12 ms a run here.)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn-floor PROGRAM [ARG...]\n");
    return 2;
  }
  // The child runs nothing but its exec; it shares this program's memory
  // until then, so a failed exec leaves its errno here for the message.
  static volatile int exec_errno = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    execve(argv[1], argv + 1, environ);
    exec_errno = errno;
    _exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "spawn-floor: vfork: %s\n", std::strerror(errno));
    return 1;
  }
  if (exec_errno != 0) std::fprintf(stderr, "spawn-floor: cannot start %s: %s\n", argv[1], std::strerror(exec_errno));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      std::fprintf(stderr, "spawn-floor: waitpid: %s\n", std::strerror(errno));
      return 1;
    }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
