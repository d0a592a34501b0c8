/*
 * Runs a host program to its end and returns its exit status with what it wrote to standard output
 * and standard error. The three standard streams are temporary files, not pipes, so a tool with
 * much output cannot block on a reader while run_tool waits for it.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char **environ;

namespace vorlan::testing {

namespace {

// A temporary file, removed at the end of its scope.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string &contents) {
    char pattern[] = "/tmp/vorlan-tool-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // write may take fewer bytes than asked, so each pass continues after those already written.
    for (std::size_t done = 0; done < contents.size();) {
      ssize_t n = write(fd, contents.data() + done, contents.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  const std::string &path() const { return path_; }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    const std::string &input) {
  ScratchFile in(input), out(""), err("");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0);

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of words, which must stay unchanged until posix_spawn returns.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
  // A tool ended by a signal gives -1, which no exit status (0 to 255) can equal. The files are
  // read only after the wait, when the output is complete, and before the ScratchFile destructors
  // remove them.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.contents(), err.contents()};
}

}  // namespace vorlan::testing
