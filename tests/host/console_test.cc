// The console on a real descriptor, as the command line has it: each write
// whole on every kind of standard output, also when it is larger than a
// pipe takes at once and the reader is slow; a run that ends whatever its
// standard output does; and the host saying only what it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <lib/syscall-nr.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "command.h"
#include "harness.h"

extern char **environ;

namespace vorlan {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::program;
using testing::root;

enum class Kind { pipe, file, terminal, socket };

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::pipe: return "pipe";
    case Kind::file: return "file";
    case Kind::terminal: return "terminal";
    case Kind::socket: return "socket";
  }
  return "?";
}

// Standard output of one kind, and a reader on its other end that starts
// late and then reads a page at a time with pauses, or not at all until
// finish() when DELAY is long.
class Sink {
 public:
  Sink(Kind kind, std::chrono::milliseconds delay) : delay_(delay) {
    int ends[2] = {-1, -1};
    switch (kind) {
      case Kind::pipe:
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = ends[0], write_ = ends[1];
        break;
      case Kind::socket:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        read_ = ends[0], write_ = ends[1];
        break;
      case Kind::terminal: {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&read_, &write_, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
        break;
      }
      case Kind::file:
        write_ = memfd_create("console", MFD_CLOEXEC);
        if (write_ < 0) throw std::runtime_error("memfd_create");
        return;
    }
    reader_ = std::thread([this] { read_all(); });
  }
  ~Sink() {
    if (write_ >= 0) finish();
  }

  int fd() const { return write_; }

  // Everything the run put out, once it is over.
  std::string finish() {
    if (!reader_.joinable()) {
      std::string text(static_cast<std::size_t>(lseek(write_, 0, SEEK_END)), '\0');
      if (pread(write_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
      close(write_);
      write_ = -1;
      return text;
    }
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      changed_.notify_all();
    }
    close(write_);
    write_ = -1;
    reader_.join();
    close(read_);
    return text_;
  }

 private:
  void read_all() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, delay_, [&] { return over_; });
    }
    char page[4096];
    for (;;) {
      const ssize_t n = read(read_, page, sizeof page);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the end, or EIO once a terminal's other side is closed
      text_.append(page, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::chrono::milliseconds delay_;
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  std::string text_;
};

// The line that host_console writes as TAG, ID and NUMBER, LENGTH bytes long.
std::string expected_line(const std::string &tag, int id, int number, std::size_t length) {
  std::string line = tag + " " + std::to_string(id) + " " + std::to_string(number) + " ";
  line.resize(length - 1, static_cast<char>('a' + id % 26));
  return line + "\n";
}

// A line cut short for a failure message.
std::string shown(const std::string &line) {
  return line.size() <= 48 ? line : line.substr(0, 24) + "..." + line.substr(line.size() - 24) + " (" +
                                        std::to_string(line.size()) + " bytes)";
}

constexpr std::size_t big_size = 256 * 1024, small_size = 100;
constexpr int big_lines = 3, small_writers = 4, small_lines = 300;

// host_console mix's console: every line whole, each writer's in order.
void check_mix(const std::string &console) {
  std::map<int, int> next;  // by writer: -1 for the big lines
  std::size_t at = 0;
  int lines = 0;
  while (at < console.size() && !::testing::Test::HasFailure()) {
    const std::size_t end = console.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "at byte " << at;
    const std::string line = console.substr(at, end + 1 - at);
    std::istringstream words(line);
    std::string tag;
    int id = -1, number = -1;
    words >> tag >> id >> number;
    if (tag == "mix") {
      EXPECT_EQ(line, "mix done\n");
      EXPECT_EQ(end + 1, console.size()) << "the last line";
    } else {
      const bool big = tag == "big";
      const int writer = big ? -1 : id;
      const std::string expected = expected_line(tag, id, number, big ? big_size : small_size);
      ASSERT_TRUE(line == expected) << "at console byte " << at << ": " << shown(line) << ", expected "
                                    << shown(expected);
      EXPECT_EQ(number, next[writer]++) << tag << " " << id;
    }
    at = end + 1;
    lines++;
  }
  EXPECT_EQ(lines, big_lines + small_writers * small_lines + 1);
}

const std::vector<std::string> mix_args = {"mix", std::to_string(big_size), std::to_string(big_lines),
                                           std::to_string(small_writers), std::to_string(small_lines)};

class EachWriteWhole : public ::testing::TestWithParam<Kind> {};

// Writes four times a pipe's buffer, through the host, while other
// processes put small writes out themselves.
TEST_P(EachWriteWhole, LargeWritesAmongSmallOnesThroughASlowReader) {
  Sink sink(GetParam(), std::chrono::milliseconds(50));
  Options options = program("host_console", mix_args);
  options.keep_trace = false;
  options.console_fd = sink.fd();
  const RunResult result = run(options);
  const std::string console = sink.finish();
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console_error, "");
  EXPECT_EQ(root(result).ending, Ending::exit);
  EXPECT_EQ(root(result).status, 0);
  check_mix(console);
}

// The same through the command line, whose standard output is a pipe.
TEST(EachWriteWholeOnTheCommandLine, LargeWritesAmongSmallOnesThroughASlowReader) {
  Sink sink(Kind::pipe, std::chrono::milliseconds(50));
  std::vector<std::string> words = {testing::vorlan_command().string(), testing::bin_dir() + "/host_console"};
  words.insert(words.end(), mix_args.begin(), mix_args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sink.fd(), 1);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  check_mix(sink.finish());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachWriteWhole,
                         ::testing::Values(Kind::pipe, Kind::file, Kind::terminal, Kind::socket),
                         [](const auto &info) { return kind_name(info.param); });

struct StuckCase {
  const char *name;
  std::vector<std::string> args;
  bool halt;        // else the timeout ends it
  bool traced;      // writes traced: every one goes through the host
};

class UnreadConsole : public ::testing::TestWithParam<StuckCase> {};

// Standard output that nobody reads for far longer than the run may take:
// the run ends when its timeout or halt says, and the trace counts only the
// bytes that went out.
TEST_P(UnreadConsole, DoesNotHoldTheRun) {
  const StuckCase &row = GetParam();
  Sink sink(Kind::pipe, std::chrono::seconds(60));
  Options options = program("host_console", row.args);
  options.keep_trace = row.traced;
  options.console_fd = sink.fd();
  if (!row.halt) options.timeout = 1;
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = run(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string console = sink.finish();
  ASSERT_EQ(result.error, "");
  EXPECT_LT(seconds, 30);
  EXPECT_EQ(result.halted, row.halt);
  EXPECT_EQ(result.timed_out, !row.halt);
  EXPECT_THAT(result.console_error, HasSubstr("could not go out"));
  if (row.traced) {
    std::uint64_t out = 0;
    for (const TraceRecord &call : result.trace) {
      if (call.service != SYS_WRITE) continue;
      out += call.bytes;
      if (call.answered) {
        EXPECT_EQ(call.answer, call.bytes != 0 ? static_cast<std::int32_t>(call.bytes) : -1);
      }
    }
    EXPECT_EQ(out, console.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, UnreadConsole,
    ::testing::Values(StuckCase{"TimeoutLargeWrites", {"flood", "8192"}, false, true},
                      StuckCase{"TimeoutSmallWrites", {"flood", "100"}, false, false},
                      StuckCase{"HaltLargeWrites", {"halt_flood", "8192"}, true, true},
                      StuckCase{"HaltSmallWrites", {"halt_flood", "100"}, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A device that refuses every write: each write is answered -1, as Linux
// answers a program writing it, never as though it had gone out.
TEST(ConsoleThatRefuses, AnswersEveryWriteWithMinusOne) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Options options = program("host_console", {"refused", "10"});
  options.keep_trace = false;
  options.console_fd = full;
  const RunResult result = run(options);
  close(full);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(testing::root(result).status, 10);
  EXPECT_THAT(result.console_error, HasSubstr("No space left on device"));
}

// What processes wrote themselves before a halt still goes out.
TEST(ConsoleAtHalt, KeepsWhatWasWrittenBefore) {
  Sink sink(Kind::file, {});
  Options options = program("host_console", {"lines_then_halt", "500"});
  options.keep_trace = false;
  options.console_fd = sink.fd();
  const RunResult result = run(options);
  const std::string console = sink.finish();
  ASSERT_EQ(result.error, "");
  EXPECT_TRUE(result.halted);
  std::string expected;
  for (int j = 0; j < 500; j++) expected += expected_line("small", 0, j, small_size);
  EXPECT_EQ(console, expected);
}

// A process can tell the host anything; the host says it was told, by whom.
TEST(ConsoleError, AProcesssWordIsNotTheHosts) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "processes write the console themselves" : "every write through the host");
    Sink sink(Kind::file, {});
    Options options = program("host_console", {"claim", "28"});  // ENOSPC
    options.keep_trace = !direct;
    options.console_fd = sink.fd();
    const RunResult result = run(options);
    EXPECT_EQ(sink.finish(), "claimed\n");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(root(result).status, 0);
    EXPECT_THAT(result.console_error, Not(HasSubstr("writing the console")));
    EXPECT_THAT(result.console_error, HasSubstr("process 1 says"));
    EXPECT_THAT(result.console_error, HasSubstr("No space left on device"));
  }
}

struct GateCase {
  unsigned size;
  bool passes;
};

class ConsoleGate : public ::testing::TestWithParam<GateCase> {};

// The console gate lets through no write larger than the trap handler makes.
TEST_P(ConsoleGate, TakesNoMoreThanTheDirectWriteSize) {
  Sink sink(Kind::pipe, {});  // a pipe: processes write the relay themselves
  Options options = program("host_console", {"gate_write", std::to_string(GetParam().size)});
  options.keep_trace = false;
  options.console_fd = sink.fd();
  const RunResult result = run(options);
  const std::string console = sink.finish();
  ASSERT_EQ(result.error, "");
  if (GetParam().passes) {
    EXPECT_EQ(root(result).ending, Ending::exit);
    EXPECT_EQ(root(result).status, 0);
    EXPECT_TRUE(console == std::string(GetParam().size, 'g')) << console.size() << " bytes";
  } else {
    EXPECT_EQ(root(result).ending, Ending::fault);
    EXPECT_EQ(root(result).fault, "linux system call");
    EXPECT_EQ(console.size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConsoleGate,
                         ::testing::Values(GateCase{1, true}, GateCase{4096, true}, GateCase{4097, false},
                                           GateCase{65536, false}),
                         [](const auto &info) { return "size" + std::to_string(info.param.size); });

}  // namespace
}  // namespace vorlan
