// spawn-floor PROGRAM [ARG...]: the least that any host of a program does,
// and nothing more.  It starts as the host starts (a static, position-
// independent program on glibc), starts PROGRAM as its child the way
// posix_spawn does (vfork + execve) and waits for it.  spawn-bench runs the
// native trees under it: what that costs over the tree alone is a cost that
// no host running its programs as processes of their own can go below.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn-floor PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = 0;
  if (const int failed = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ)) {
    std::fprintf(stderr, "spawn-floor: cannot start %s: %s\n", argv[1], std::strerror(failed));
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      std::fprintf(stderr, "spawn-floor: waitpid: %s\n", std::strerror(errno));
      return 1;
    }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
