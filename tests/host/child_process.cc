/*
 * Forks children and collects their exit codes under a deadline. Both waiting functions go through
 * wait_until(), which polls, and on its -1 they kill with SIGKILL and then reap, so no zombie
 * stays behind. run_in_child() kills the child's whole group, wait_for_exit() just the one
 * process. A command is started by fork and then exec_command() in the child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vorlan::testing {
namespace {

// A signal maps above 128, so SIGKILL (9) gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for PID until DEADLINE; -1 when it still runs then.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // WNOHANG answers 0 while the child still runs; the deadline is tested after this, so even a
    // past one gets one look.
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return exit_code(status);
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::chrono::steady_clock::time_point after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool write_file(const char *path, const std::string &text) {
  std::ofstream file(path);
  file << text;
  // The stream buffers, so a write the kernel refuses shows only at the flush.
  return static_cast<bool>(file.flush());
}

}  // namespace

int run_in_child(const std::function<int()> &body, double seconds) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child must never return into the test: it would run the others.
    setpgid(0, 0);
    try {
      _exit(body());
    } catch (...) {
      _exit(100);
    }
  }
  // Parent and child both set the group, so it exists whichever of them runs first; kill(-pid)
  // below relies on it.
  setpgid(pid, pid);
  const int code = wait_until(pid, after(seconds));
  if (code == -1) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

bool become_fresh_user() {
  if (geteuid() == 0) {
    // Beyond every uid a system hands out, and one per test process.
    const uid_t uid = 2'000'000'000u + static_cast<uid_t>(getpid());
    // Groups go before the uid, because giving up uid 0 also gives up the right to change them.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
  }
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // The order matters: an unprivileged process may write gid_map only once setgroups is denied.
  // The ids are read before unshare, which leaves them unmapped.
  return unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

int exec_command(const std::vector<std::string> &argv) {
  std::vector<char *> pointers;
  for (const auto &word : argv) pointers.push_back(const_cast<char *>(word.c_str()));
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  return 127;
}

pid_t start_command(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  const int out_fd = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // Uses _exit so that a failed exec ends the child with 127 and does not return into the test.
  _exit(exec_command(argv));
}

int wait_for_exit(pid_t pid, double seconds) {
  const int code = wait_until(pid, after(seconds));
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

}  // namespace vorlan::testing
