// `vorlan --gdb`, driven by a real gdb in batch mode: breakpoints, stepping
// (over a kernel call too), backtraces, variables, memory and register
// writes, faults, detaching, kills, and gdb going away; and, spoken to
// directly, an interrupt while the process waits in a kernel call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"
#include "scratch_dir.h"

// Starts the host with `--gdb 0`, learns from its standard error which port it listens on, and
// drives that port with a scripted gdb or with hand-made protocol packets. Running owns a child
// process and its pipes; DebuggedRun wraps one for the host and adds the port and a single
// deadline that the later waits share. The port has to be known before a debugger can connect, and
// the host's final output and exit status are checked once the debugger has finished or let go.
// The remaining tests need no debugger: they run the host to its end and check that it refuses bad
// options, a taken port or a forged message.
extern char **environ;

namespace vorlan {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ScratchDir;

// Generous: the machine may be loaded.
constexpr auto time_allowed = std::chrono::seconds(60);
// An absolute path, because posix_spawn does not search PATH; the same path serves for the check
// that gdb is installed.
constexpr char gdb_command[] = "/usr/bin/gdb";

std::string target() { return testing::bin_dir() + "/gdb_target"; }

// A command running with its standard output, and its standard error (or
// both in one), read through pipes.
class Running {
 public:
  // Both pipes are made even when the errors are merged. The second pipe then has no writer once
  // the parent closes its end, so its first read reports the end and `err` stays empty. O_CLOEXEC
  // keeps the original descriptors out of the child; the copies that dup2 makes as 1 and 2 stay
  // open there.
  Running(std::vector<std::string> words, bool merge_error) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, merge_error ? out[1] : err[1], 2);
    std::vector<char *> argv;
    // The pointers lead into `words`, which is this constructor's own copy and outlives the spawn.
    // The null pointer ends the list, as exec requires.
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would not report their end when the
    // child exits and finish() would wait until the deadline.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (error != 0) throw std::runtime_error("cannot start " + words[0]);
  }
  // A positive pid_ means a child not yet reaped. finish() resets it after reaping, so the signal
  // cannot hit an unrelated process that has since been given the same number. The waitpid leaves
  // no zombie behind.
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads both pipes until DONE says so, both have ended, or DEADLINE.
  bool read_until(const std::function<bool()> &done, Clock::time_point deadline) {
    // The condition is tested before any waiting, so output collected earlier counts, even if the
    // deadline has passed.
    while (!done()) {
      // A pipe that has ended has descriptor -1 here; poll ignores negative descriptors and
      // reports no events for them, so the other pipe can still be waited on.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if ((out_ < 0 && err_ < 0) || left <= 0) return false;
      // A timeout or an interrupted poll goes round again, where the time left is computed anew
      // and decides whether to give up.
      if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      take(fds[0], out_, out);
      take(fds[1], err_, err);
    }
    return true;
  }

  // Its exit status (128 + the signal when killed); -1 when it would not
  // end by DEADLINE, and is killed.
  int finish(Clock::time_point deadline) {
    // The condition is never true, so this drains both pipes until they end or time runs out.
    // Draining comes before the wait because a child blocked on a full pipe could not exit.
    read_until([] { return false; }, deadline);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ is kept on this path, so the destructor does the killing.
      if (Clock::now() >= deadline) return -1;
      usleep(10000);
    }
    pid_ = -1;
    // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything read so far, only ever appended to. With merged errors it all goes to `out`, in the
  // order it was written.
  std::string out, err;

 private:
  // Any event leads to a read, a hang-up included: data still in the pipe is taken first, and a
  // read that yields nothing closes the descriptor and sets the caller's to -1. At most 4096 bytes
  // are taken at a time; the next poll reports the rest.
  static void take(const pollfd &polled, int &fd, std::string &sink) {
    if (fd < 0 || polled.revents == 0) return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The host with --gdb 0 and the port it says the process waits on.
struct DebuggedRun {
  // The newline in the pattern matters: the message may arrive in pieces, and without it "1:43"
  // followed by "210" could be taken for port 43. The match points into host.err, which stays
  // unchanged between the successful search and the conversion. If the message does not come, the
  // match is empty and the port stays 0, which the tests check first.
  explicit DebuggedRun(const std::vector<std::string> &words)
      : host(with_host(words), false), deadline(Clock::now() + time_allowed) {
    const std::regex waiting("target remote 127\\.0\\.0\\.1:([0-9]+)\n");
    std::smatch match;
    host.read_until([&] { return std::regex_search(host.err, match, waiting); }, deadline);
    if (!match.empty()) port = std::stoi(match[1]);
  }
  static std::vector<std::string> with_host(const std::vector<std::string> &words) {
    std::vector<std::string> all{testing::vorlan_command().string(), "--gdb", "0"};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }

  Running host;
  Clock::time_point deadline;
  int port = 0;
};

// gdb in batch mode: it loads the program, connects, and runs SCRIPT.
std::string run_gdb(int port, const std::string &script, Clock::time_point deadline) {
  ScratchDir dir;
  const auto path = dir / "script.gdb";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before gdb opens it.
  std::ofstream(path) << script;
  // gdb carries out -ex and -x in the order given, so it is connected before the script starts.
  // -nx keeps the user's own start-up files from changing the session. Errors are merged into the
  // output because says_in_order depends on their order relative to the rest.
  Running gdb({gdb_command, "-batch", "-nx", target(), "-ex", "target remote 127.0.0.1:" + std::to_string(port), "-x",
               path.string()},
              true);
  // The status is ignored: a gdb that kills itself is one of the cases. After a timeout the text
  // so far is returned, and the missing pieces show up in the caller's checks.
  gdb.finish(deadline);
  return gdb.out;
}

// Whether each of PIECES comes in TEXT, in this order.
::testing::AssertionResult says_in_order(const std::string &text, const std::vector<std::string> &pieces) {
  // The search resumes after the piece just found, so a piece listed twice, such as "#1  " in the
  // backtrace case, has to occur twice.
  std::size_t at = 0;
  for (const std::string &piece : pieces) {
    const std::size_t found = text.find(piece, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order): \"" << piece << "\" in:\n" << text;
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

// One session: the host gets `options`, the target and `args`, and gdb gets `script`. The gdb
// texts are looked for as substrings, while `console` must equal the host's whole output.
struct GdbCase {
  const char *name;
  std::vector<std::string> options;  // the host's, besides --gdb
  std::vector<std::string> args;     // the program's
  const char *script;
  std::vector<std::string> gdb_says;  // in this order
  std::vector<std::string> gdb_never_says;
  const char *console;
  int exit_code;
  const char *console_before_gdb = "";  // written while the debugged process waits
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the
// struct's raw bytes.
void PrintTo(const GdbCase &c, std::ostream *out) { *out << c.name; }

class UnderGdb : public ::testing::TestWithParam<GdbCase> {};

TEST_P(UnderGdb, BehavesAsTheSessionSays) {
  ASSERT_EQ(access(gdb_command, X_OK), 0) << "gdb is not installed (scripts/install-deps installs it)";
  const GdbCase &c = GetParam();
  std::vector<std::string> words = c.options;
  words.push_back(target());
  words.insert(words.end(), c.args.begin(), c.args.end());
  DebuggedRun run(words);
  ASSERT_NE(run.port, 0) << "the host did not say where gdb connects:\n" << run.host.err;
  const std::string before = c.console_before_gdb;
  // Waiting for enough bytes, not for equal text, lets wrong output fail at the comparison below
  // at once instead of using up the deadline. With nothing expected it returns immediately.
  ASSERT_TRUE(run.host.read_until([&] { return run.host.out.size() >= before.size(); }, run.deadline));
  EXPECT_EQ(run.host.out, before);

  const std::string said = run_gdb(run.port, c.script, run.deadline);
  EXPECT_TRUE(says_in_order(said, c.gdb_says));
  for (const std::string &piece : c.gdb_never_says) EXPECT_EQ(said.find(piece), std::string::npos) << piece << " in:\n" << said;
  EXPECT_EQ(run.host.finish(run.deadline), c.exit_code) << run.host.err;
  EXPECT_EQ(run.host.out, c.console);
}

// The numbers follow from add (i * i, i), which gives 0, 2, 6, 12 and 20, in total 40. Stopping at
// a == 9 means i is 3, b is 3 and the total so far is 8. Setting the total to 1000 there and
// returning 500 from that call leaves 1500, and the last 20 makes 1520. The watchpoint first
// reports 0 to 2, since adding 0 changes nothing. In "say", 10 is the length of "said once\n", and
// the trap instruction is 2 bytes long.
const GdbCase gdb_cases[] = {
    {"BacktraceArgumentsAndLocals",
     {},
     {"sum"},
     "break add\ncontinue\nbt\nprint a\nprint b\nnext\nprint sum\nup\nprint i\nprint total\n"
     "set backtrace past-main on\nbt\ndelete\ncontinue\n",
     {"_start (argc=2", "Breakpoint 1, add (a=0, b=0)", "#0  add (a=0, b=0)", "#1  ", "in square_sum (count=5)",
      "#2  ", "in main (argc=2", "$1 = 0", "$2 = 0", "$3 = 0", "#1  ", "$4 = 0", "$5 = 0", "#3  ",
      "in _start (", "[Inferior 1 (Remote target) exited with code 03]"},
     {"#4  "},
     "total 40\nshown 0\n",
     3},
    {"StepsIntoACall",
     {},
     {"sum"},
     "break square_sum\ncontinue\nnext\nnext\nstep\nstep\nstep\nstep\ncontinue\n",
     {"Breakpoint 1, square_sum (count=5)", "add (a=0, b=0) at ", "int sum = a + b;", "return sum;", "}",
      "square_sum (count=5) at ", "for (int i = 0; i < count; i++)", "exited with code 03"},
     {},
     "total 40\nshown 0\n",
     3},
    {"ConditionalBreakpoint",
     {},
     {"sum"},
     "break add if a == 9\ncontinue\nprint a\nprint b\nup\nprint i\nprint total\ncontinue\n",
     {"Breakpoint 1, add (a=9, b=3)", "$1 = 9", "$2 = 3", "$3 = 3", "$4 = 8", "exited with code 03"},
     {"a=0", "a=16"},
     "total 40\nshown 0\n",
     3},
    // Memory (a global, a local) and registers (return pops the frame and sets eax).
    {"WritesMemoryAndRegisters",
     {},
     {"sum"},
     "break add if a == 9\ncontinue\nup\nset var total = 1000\nset var shown = 42\ndown\nreturn 500\ndelete\n"
     "continue\n",
     {"Breakpoint 1, add (a=9, b=3)", "exited with code 03"},
     {},
     "total 1520\nshown 42\n",
     3},
    // The call's bytes come out once, the step ends past the trap, and the
    // call's answer is in eax.
    {"StepsOverAKernelCall",
     {},
     {"say"},
     "break kernel_call_site\ncontinue\nstepi\nprint $pc == (char *) kernel_call_site + 2\nprint $eax\n"
     "next\nnext\nnext\nnext\ncontinue\n",
     {"Breakpoint 1, ", "in raw_write (text=", "$1 = true", "$2 = 10", "printf (\"after %d\\n\", written);",
      "return 0;", "exited normally"},
     {"SIGSEGV"},
     "said once\nafter 10\n",
     0},
    {"WatchAndFinish",
     {},
     {"sum"},
     "break square_sum\ncontinue\nnext\nwatch total\ncontinue\ncontinue\ndelete\nbreak add if a == 9\n"
     "continue\nfinish\ndelete\ncontinue\n",
     {"Hardware watchpoint 2: total", "Old value = 0", "New value = 2", "Old value = 2", "New value = 8",
      "Breakpoint 3, add (a=9, b=3)", "in square_sum (count=5)", "Value returned is $1 = 12", "exited with code 03"},
     {"Could not insert"},
     "total 40\nshown 0\n",
     3},
    // Stops come fast: the worker's own wait for its children meets some of them.
    {"EveryStepOfMany",
     {},
     {"sum"},
     "break square_sum\ncontinue\nstepi 1000\ncontinue\n",
     {"Breakpoint 1, square_sum (count=5)", "[Inferior 1 (Remote target) exited with code 03]"},
     {"no longer exists", "not being run"},
     "total 40\nshown 0\n",
     3},
    {"AFaultStopsThereAndGoingOnEndsIt",
     {},
     {"fault"},
     "continue\nx/i $pc\ncontinue\n",
     {"Program received signal SIGSEGV", "in crash (where=0x0)", "=> 0x", "<crash(int volatile*)+",
      "Program terminated with signal SIGSEGV"},
     {"survived"},
     "",
     255},
    // A debugged process runs the code as its file has it.
    {"SeesTheLibrarysCallsAsTraps",
     {},
     {"sum"},
     "disassemble write\ncontinue\n",
     {"<+", "int    $0x30", "exited with code 03"},
     {"call   0xe"},
     "total 40\nshown 0\n",
     3},
    {"DetachLetsItRunOn",
     {},
     {"sum"},
     "break add\ncontinue\ndetach\n",
     {"Breakpoint 1, add (a=0, b=0)", "[Inferior 1 (Remote target) detached]"},
     {},
     "total 40\nshown 0\n",
     3},
    {"GdbGoneLetsItRunOn",
     {},
     {"sum"},
     "break add\ncontinue\nshell kill -9 $PPID\n",
     {"Breakpoint 1, add (a=0, b=0)"},
     {},
     "total 40\nshown 0\n",
     3},
    {"KillEndsIt",
     {},
     {"sum"},
     "break add\ncontinue\nkill\n",
     {"Breakpoint 1, add (a=0, b=0)", "[Inferior 1 (Remote target) killed]"},
     {},
     "",
     255},
    {"AnotherProcessOfTheTree",
     {"--gdb-pid", "2"},
     {"parent"},
     "break add if a == 4\ncontinue\nprint a\ncontinue\n",
     {"_start (argc=2", "Breakpoint 1, add (a=4, b=2)", "$1 = 4", "exited with code 03"},
     {},
     "parent goes on\ntotal 40\nshown 0\nchild 2 ended 3\n",
     0,
     "parent goes on\n"},
};

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, UnderGdb, ::testing::ValuesIn(gdb_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The remote protocol spoken directly, for what gdb's batch mode cannot do:
// interrupt a running process.
class Remote {
 public:
  explicit Remote(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
  }
  ~Remote() { close(fd_); }

  // A packet is '$', the body, '#' and the sum of the body's bytes modulo 256 as two hex digits:
  // "g" (0x67) goes out as "$g#67". The mask keeps the tail to three characters and its
  // terminator, which is all that `tail` holds.
  void send_packet(const std::string &body) {
    unsigned sum = 0;
    for (char c : body) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    write_all("$" + body + tail);
  }
  // A bare byte, without the framing or checksum of a packet.
  void interrupt() { write_all("\x03"); }
  // The next packet's body, acknowledged; "" when none came by DEADLINE.
  std::string reply(Clock::time_point deadline) {
    // The search skips whatever precedes the '$', such as the '+' that acknowledges our own
    // packet. The checksum's form is required, but its value is not compared.
    const std::regex packet("\\$([^#]*)#[0-9a-f]{2}");
    std::smatch match;
    while (!std::regex_search(input_, match, packet)) {
      pollfd polled{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || poll(&polled, 1, static_cast<int>(left)) <= 0) return "";
      char buffer[4096];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return "";
      input_.append(buffer, static_cast<std::size_t>(got));
    }
    // The body is copied out before input_ is replaced, because the match refers to input_'s
    // characters. What follows the packet is kept for the next call.
    const std::string body = match[1];
    input_ = match.suffix();
    write_all("+");
    return body;
  }
  // reply() hands out the oldest unread packet, so an earlier command's answer must be taken
  // before the next question. For "c" the answer comes only when the process stops or ends.
  std::string ask(const std::string &body, Clock::time_point deadline) {
    send_packet(body);
    return reply(deadline);
  }

 private:
  void write_all(const std::string &bytes) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write");
  }
  int fd_;
  std::string input_;
};

TEST(Interrupt, StopsARunningProcessWhereItIs) {
  DebuggedRun run({target(), "spin", "1000"});  // longer than any test
  ASSERT_NE(run.port, 0) << run.host.err;
  Remote gdb(run.port);
  EXPECT_EQ(gdb.ask("?", run.deadline), "T05thread:1;");
  // Sent without asking for a reply, since none is due until the interrupt stops the process. The
  // pause gives it time to be running by then.
  gdb.send_packet("c");
  usleep(200000);
  gdb.interrupt();
  EXPECT_EQ(gdb.reply(run.deadline), "T02thread:1;");
  // Its eip (the ninth register) lies in the program, below the loader.
  const std::string registers = gdb.ask("g", run.deadline);
  // Each register is 8 hex digits, lowest byte first. The ninth takes digits 64 to 71, so its
  // highest byte is at 70, and "08" means an address of the form 0x08xxxxxx. A shorter reply is
  // compared whole, so the failure shows it.
  EXPECT_EQ(registers.size() >= 72 ? registers.substr(70, 2) : registers, "08") << registers;
  gdb.send_packet("k");
  EXPECT_EQ(run.host.finish(run.deadline), 255);
}

// The interrupt waits for the call to be answered: the call is served once,
// with its true answer.
TEST(Interrupt, DuringAWaitTakesEffectWhenItIsAnswered) {
  DebuggedRun run({target(), "parent", "spin", "30"});  // a few seconds
  ASSERT_NE(run.port, 0) << run.host.err;
  std::string stop, registers, end;
  {
    // The block's end closes the connection before the host is waited for. The answers are kept
    // outside it so they can be checked afterwards.
    Remote gdb(run.port);
    EXPECT_EQ(gdb.ask("?", run.deadline), "T05thread:1;");
    gdb.send_packet("c");
    EXPECT_TRUE(run.host.read_until([&] { return run.host.out == "parent goes on\n"; }, run.deadline));
    usleep(200000);  // in its wait now
    gdb.interrupt();
    // This waits until the spinning child has ended, since only then is the parent's wait
    // answered. The child's status 5 in the output below shows that the answer survived the
    // interrupt.
    stop = gdb.reply(run.deadline);
    registers = gdb.ask("g", run.deadline);
    end = gdb.ask("c", run.deadline);
  }
  EXPECT_EQ(run.host.finish(run.deadline), 0);
  EXPECT_EQ(run.host.out, "parent goes on\nchild 2 ended 5\n") << run.host.err;
  EXPECT_EQ(stop, "T02thread:1;");
  // In the program, past its call, not in the loader's trap handler.
  EXPECT_EQ(registers.size() >= 72 ? registers.substr(70, 2) : registers, "08") << registers;
  EXPECT_EQ(end, "W00");
}

// Only the loader of the process that gdb is to have may say it is ready.
TEST(ReadyMessage, FromAnyoneElseIsAFault) {
  // Once without a debugger, and once with one meant for pid 5, which is not reached because the
  // program starts no children. Empty output shows that the program did not get as far as printing
  // "survived".
  for (const std::vector<std::string> &options : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--gdb", "0", "--gdb-pid", "5"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {target(), "forged_ready"});
    const testing::CommandResult result = testing::run_vorlan(args);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(GdbPort, TakenAlreadyIsRefused) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket must stay open until the host has run, or the port would be free again.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const testing::CommandResult result = testing::run_vorlan({"--gdb", port, target(), "sum"});
  close(taken);
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_NE(result.err.find("--gdb: 127.0.0.1:" + port + ": Address already in use"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

struct RefusedCase {
  const char *name;
  std::vector<std::string> options;
  const char *says;
};

class RefusedOptions : public ::testing::TestWithParam<RefusedCase> {};

// Without arguments the target would print its sum, so empty output shows that it was not started.
TEST_P(RefusedOptions, SayWhyAndRunNothing) {
  std::vector<std::string> args = GetParam().options;
  args.push_back(target());
  const testing::CommandResult result = testing::run_vorlan(args);
  EXPECT_EQ(result.exit_code, 125);
  EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Gdb, RefusedOptions,
    ::testing::Values(RefusedCase{"port_too_big", {"--gdb", "70000"}, "--gdb: not a whole number from 0 to 65535: '70000'"},
                      RefusedCase{"port_not_a_number", {"--gdb", "x"}, "--gdb: not a whole number from 0 to 65535: 'x'"},
                      RefusedCase{"pid_without_gdb", {"--gdb-pid", "2"}, "--gdb-pid needs --gdb"},
                      RefusedCase{"pid_zero", {"--gdb", "0", "--gdb-pid", "0"},
                                  "--gdb-pid: not a whole number from 1 to 2147483647: '0'"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan
