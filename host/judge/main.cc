// treespawner-judge: runs treespawner under the host and says whether the run
// is what the driver's rules call for, given what the kernel answered.
#include "judge.h"
#include "tree_picture.h"
#include "verdict_text.h"

#include <command_options.h>
#include <report.h>
#include <run.h>
#include <version.h>

#include <cxxopts.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

constexpr int exit_good = 0, exit_bad = 1, exit_usage = 2;

// The treespawner that came with this program: bin/treespawner beside it in
// a build tree, ../lib/vorlan/bin/treespawner once installed.
std::filesystem::path default_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto here = error ? std::filesystem::path(".") : self.parent_path();
  const auto built = here / "bin" / "treespawner";
  if (std::filesystem::exists(built, error)) return built;
  return here.parent_path() / "lib" / "vorlan" / "bin" / "treespawner";
}

// The run's options land in OPTIONS as the parser reads them.
cxxopts::Options command_line(vorlan::Options &options) {
  cxxopts::Options parser("treespawner-judge",
                          "Runs `treespawner STRING DEPTH WAITP` under the host and judges the run "
                          "by its \"+\" characters, its messages and its exit statuses.");
  parser.positional_help("[--] STRING DEPTH WAITP");
  parser.add_options()
      ("program", "the treespawner program to run", cxxopts::value<std::string>(), "PATH");
  vorlan::command::add_run_options(parser, options, vorlan::command::Command::judge);
  parser.add_options()
      ("report", "write the host's JSON report to FILE and a picture of the tree beside it "
                 "(FILE with .svg)", cxxopts::value<std::string>(), "FILE")
      ("h,help", "show this help")
      ("version", "show the version")
      ("words", "", cxxopts::value<std::vector<std::string>>());
  parser.parse_positional({"words"});
  return parser;
}

// OPTIONS holds what the command line gave for the run itself; the console
// goes to CONSOLE_FD (captured when it is negative).
vorlan::Options run_options(const cxxopts::ParseResult &parsed, vorlan::Options options, int console_fd) {
  options.program = parsed.count("program") ? parsed["program"].as<std::string>()
                                            : default_program().string();
  if (parsed.count("words")) options.args = parsed["words"].as<std::vector<std::string>>();
  // Judged as `vorlan` runs by default into a pipe: the processes put their
  // writes in the host's relay themselves, and the trace keeps what the
  // kernel answered (exec, wait, exit) but not the writes.
  options.console_fd = console_fd;
  options.keep_trace = true;
  options.trace_writes = console_fd < 0;  // no pipe: captured, and every write traced
  options.catch_signals = true;  // an interrupted run is judged, reported and passed on
  options.shed_calling_thread = true;
  return options;
}

// The console as a pipe, read by a thread of its own while the run goes on.
class ConsolePipe {
 public:
  ConsolePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // Signals are the run's to take, on this thread: the reader blocks them
    // from its first instruction.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(read_end_, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  ~ConsolePipe() { take(); }
  ConsolePipe(const ConsolePipe &) = delete;
  ConsolePipe &operator=(const ConsolePipe &) = delete;

  int fd() const { return write_end_; }
  // Everything written, once the run (and every writer) is done.
  std::string take() {
    if (write_end_ >= 0) close(write_end_);
    write_end_ = -1;
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
    return std::move(text_);
  }

 private:
  int read_end_ = -1, write_end_ = -1;
  std::string text_;
  std::thread reader_;
};

void show_console(const std::string &console) {
  constexpr std::size_t most = 400;
  std::cout << "console: ";
  if (console.size() <= most)
    std::cout << console;
  else
    std::cout << console.substr(0, most) << "... (" << console.size() << " bytes in all)";
  if (console.empty() || console.back() != '\n') std::cout << "\n";
}

void write_report_and_picture(const std::string &report, const vorlan::RunResult &result,
                              const std::string &title) {
  std::ofstream file(report, std::ios::binary);
  file << vorlan::report_text(result);
  if (!file.flush()) throw std::runtime_error("cannot write " + report);
  const auto svg = vorlan::judge::picture_path(report);
  vorlan::judge::render_svg(vorlan::judge::tree_dot(result.processes, title), svg);
  std::cout << "report: " << report << "\npicture: " << svg.string() << "\n";
}

std::string title_of(const std::vector<std::string> &words, const vorlan::RunResult &result,
                     const vorlan::judge::Verdict &verdict) {
  std::string title = "treespawner";
  for (const std::string &word : words) title += " " + word;
  return title + ": " + std::to_string(result.processes.size()) + " processes, judged " +
         (verdict.good() ? "good" : "bad");
}

}  // namespace

int main(int argc, char *argv[]) {
  vorlan::Options given;
  auto parser = command_line(given);
  cxxopts::ParseResult parsed;
  try {
    parsed = vorlan::command::parse(parser, argc, argv);
  } catch (const vorlan::command::UsageError &error) {
    std::cerr << "treespawner-judge: " << error.what() << "\n";
    return exit_usage;
  }
  if (parsed.count("help")) {
    std::cout << parser.help({"", vorlan::command::test_facilities});
    return exit_good;
  }
  if (parsed.count("version")) {
    std::cout << vorlan::version_line << "\n";
    return exit_good;
  }

  ConsolePipe console;
  const vorlan::Options options = run_options(parsed, given, console.fd());
  vorlan::RunResult result = vorlan::run(options);
  if (options.console_fd >= 0) result.console = console.take();
  show_console(result.console);
  const vorlan::judge::Verdict verdict = vorlan::judge::judge(
      options.args, result, options.trace_writes ? vorlan::judge::Writes::traced : vorlan::judge::Writes::console_only);
  vorlan::judge::print_verdict(std::cout, verdict);
  if (parsed.count("report")) {
    try {
      write_report_and_picture(parsed["report"].as<std::string>(), result,
                               title_of(options.args, result, verdict));
    } catch (const std::exception &error) {
      std::cerr << "treespawner-judge: " << error.what() << "\n";
      return exit_usage;
    }
  }
  if (result.interrupted_by != 0) {
    std::cerr << "treespawner-judge: the run was interrupted by SIG" << sigabbrev_np(result.interrupted_by) << "\n";
    return result.exit_code;
  }
  return verdict.good() ? exit_good : exit_bad;
}
