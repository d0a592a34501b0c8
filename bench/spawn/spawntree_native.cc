// The spawn tree grown natively by Linux, to measure the host against: the
// same steps as treespawner, with fork (or, built with SPAWN_WITH_VFORK,
// vfork), execve and waitpid.
#include "linux_i386.h"

namespace {

using namespace linux_i386;

constexpr int max_spawn = 100;

void print(const char *text) { write(1, text, length(text)); }

int read_number(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  const bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  unsigned value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<unsigned>(*text++ - '0');
  return static_cast<int>(negative ? 0u - value : value);
}

// DEPTH (0 to 99) in decimal, in TEXT of at least three characters.
void decimal(int depth, char *text) {
  if (depth >= 10) *text++ = static_cast<char>('0' + depth / 10);
  *text++ = static_cast<char>('0' + depth % 10);
  *text = '\0';
}

#ifdef SPAWN_WITH_VFORK
// The child of vfork runs on this very stack until its execve, so it runs
// nothing but its two calls, all in registers, and touches no memory.
long start_process(char *path, char **argv, char **envp) {
  long pid;
  asm volatile(
      "int $0x80\n\t"
      "testl %%eax, %%eax\n\t"
      "jnz 1f\n\t"
      "movl %[execve], %%eax\n\t"
      "int $0x80\n\t"
      "movl %[exit], %%eax\n\t"
      "movl $127, %%ebx\n\t"
      "int $0x80\n"
      "1:"
      : "=a"(pid)
      : "a"(sys_vfork), "b"(path), "c"(argv), "d"(envp), [execve] "i"(sys_execve),
        [exit] "i"(sys_exit)
      : "memory", "cc");
  return pid;
}
#else
long start_process(char *path, char **argv, char **envp) {
  const long pid = call(sys_fork);
  if (pid == 0) {
    call(sys_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
         reinterpret_cast<long>(envp));
    exit(127);
  }
  return pid;
}
#endif

long start_child(char **argv, char **envp, char *depth) {
  char *child_argv[] = {argv[0], argv[1], depth, argv[3], nullptr};
  return start_process(argv[0], child_argv, envp);
}

}  // namespace

LINUX_I386_ENTRY {
  const int argc = static_cast<int>(stack[0]);
  char **argv = reinterpret_cast<char **>(stack + 1);
  char **envp = argv + argc + 1;
  if (argc != 4) {
    print("usage: spawntree-native <string> <depth> <waitp>\n");
    exit(1);
  }
  print("+");
  const int spawn = read_number(argv[2]);
  if (spawn > max_spawn) {
    print("Greater than MAX_SPAWN\n");
    exit(-1);
  }
  if (spawn == 0) exit(0);
  char depth[4];
  if (spawn > 0) decimal(spawn - 1, depth);
  long pid[max_spawn];
  for (int i = 0; i < spawn; ++i) pid[i] = start_child(argv, envp, depth);
  if (read_number(argv[3]) == 0) exit(0);
  int ret = 0;
  for (int i = 0; i < spawn; ++i) {
    int status = 0;
    if (call(sys_waitpid, pid[i], reinterpret_cast<long>(&status), 0) < 0) ret = 1;
  }
  if (ret == 1) print("YOU HAVE FAILED\n");
  exit(ret);
}
