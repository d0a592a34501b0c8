/*
 * Starts commands of the build with posix_spawn and collects what they print and how they end.
 * run_command() makes two pipes, hands their write ends to spawn(), drains both read ends until
 * they close and only then reaps the child. start_vorlan() uses the same spawn() without pipes and
 * leaves the waiting to its caller.
 */
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

extern char **environ;

namespace vorlan::testing {

std::filesystem::path build_command(const std::string &name) { return std::filesystem::path(VORLAN_BUILD_DIR) / name; }

std::filesystem::path vorlan_command() { return build_command("vorlan"); }

// The pointers lead into WORDS, which must outlive them and stay unmodified; the null at the end
// is what exec expects.
static std::vector<char *> argument_vector(std::vector<std::string> &words) {
  std::vector<char *> pointers;
  for (auto &word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

static pid_t spawn(const std::filesystem::path &command, const std::vector<std::string> &args, int out, int err) {
  std::vector<std::string> words{command.string()};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = argument_vector(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A negative descriptor means the stream goes to /dev/null. The copies made by dup2 lose
  // close-on-exec, so the child keeps them.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + words[0]);
  return pid;
}

// Reads both pipes to their ends at once, so that neither fills up.
static void drain(int out, int err, CommandResult &result) {
  std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {err, POLLIN, 0}}};
  std::array<std::string *, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // A poll cut short by a signal is simply repeated.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll() skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

CommandResult run_command(const std::filesystem::path &command, const std::vector<std::string> &args) {
  int out[2], err[2];
  // Close-on-exec keeps the child from holding extra pipe ends.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(command, args, out[1], err[1]);
  // The parent's write ends must go before draining, or the reads would never see the end of the
  // pipes.
  close(out[1]);
  close(err[1]);
  CommandResult result;
  drain(out[0], err[0], result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) continue;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

CommandResult run_vorlan(const std::vector<std::string> &args) { return run_command(vorlan_command(), args); }

pid_t start_vorlan(const std::vector<std::string> &args) { return spawn(vorlan_command(), args, -1, -1); }

}  // namespace vorlan::testing
