// treespawner-judge: runs treespawner under the host and says whether the run
// is what the driver's rules call for, given what the kernel answered.
#include "judge.h"
#include "tree_picture.h"
#include "verdict_text.h"

#include <report.h>
#include <run.h>

#include <cxxopts.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

constexpr int exit_good = 0, exit_bad = 1, exit_usage = 2;

// bin/treespawner of the build that this program belongs to.
std::filesystem::path default_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(".") : self.parent_path()) / "bin" / "treespawner";
}

cxxopts::Options command_line() {
  cxxopts::Options options("treespawner-judge",
                           "Runs `treespawner STRING DEPTH WAITP` under the host and judges the run "
                           "by its \"+\" characters, its messages and its exit statuses.");
  options.positional_help("[--] STRING DEPTH WAITP");
  options.add_options()
      ("program", "the treespawner program to run", cxxopts::value<std::string>(), "PATH")
      ("dir", "the program directory", cxxopts::value<std::string>(), "DIR")
      ("max-procs", "most processes alive at once", cxxopts::value<unsigned>(), "N")
      ("timeout", "end the run after SECONDS", cxxopts::value<double>(), "SECONDS")
      ("threads", "worker threads (0: one per CPU)", cxxopts::value<unsigned>(), "N")
      ("report", "write the host's JSON report to FILE and a picture of the tree beside it "
                 "(FILE with .svg)", cxxopts::value<std::string>(), "FILE")
      ("h,help", "show this help")
      ("words", "", cxxopts::value<std::vector<std::string>>());
  options.add_options("Test facilities")
      ("fail-exec", "fail the Nth exec of the run (from 1)", cxxopts::value<std::vector<std::uint64_t>>(), "N[,N...]")
      ("fail-exec-pid", "fail every exec made by PID", cxxopts::value<std::vector<int>>(), "PID[,PID...]")
      ("fail-wait", "fail the Nth wait of the run (from 1)", cxxopts::value<std::vector<std::uint64_t>>(), "N[,N...]")
      ("fail-wait-pid", "fail every wait made by PID", cxxopts::value<std::vector<int>>(), "PID[,PID...]");
  options.parse_positional({"words"});
  return options;
}

template <typename Value>
void take(const cxxopts::ParseResult &parsed, const char *name, Value &into) {
  if (parsed.count(name)) into = parsed[name].as<Value>();
}

template <typename Number>
void take_set(const cxxopts::ParseResult &parsed, const char *name, std::set<Number> &into) {
  if (parsed.count(name))
    for (Number number : parsed[name].as<std::vector<Number>>()) into.insert(number);
}

vorlan::Options run_options(const cxxopts::ParseResult &parsed) {
  vorlan::Options options;
  options.program = parsed.count("program") ? parsed["program"].as<std::string>()
                                            : default_program().string();
  if (parsed.count("words")) options.args = parsed["words"].as<std::vector<std::string>>();
  if (parsed.count("dir")) options.dir = parsed["dir"].as<std::string>();
  take(parsed, "max-procs", options.max_procs);
  if (parsed.count("timeout")) options.timeout = parsed["timeout"].as<double>();
  take(parsed, "threads", options.threads);
  take_set(parsed, "fail-exec", options.faults.fail_exec_calls);
  take_set(parsed, "fail-exec-pid", options.faults.fail_exec_pids);
  take_set(parsed, "fail-wait", options.faults.fail_wait_calls);
  take_set(parsed, "fail-wait-pid", options.faults.fail_wait_pids);
  options.console_fd = -1;   // judged, then shown
  options.keep_trace = true; // says who wrote what and what the kernel answered
  options.catch_signals = true;  // an interrupted run is judged, reported and passed on
  return options;
}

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
  std::ofstream file(report);
  file << vorlan::report_json(result).dump(2) << "\n";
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
  auto parser = command_line();
  cxxopts::ParseResult parsed;
  try {
    parsed = parser.parse(argc, argv);
  } catch (const cxxopts::exceptions::exception &error) {
    std::cerr << "treespawner-judge: " << error.what() << "\n";
    return exit_usage;
  }
  if (parsed.count("help")) {
    std::cout << parser.help({"", "Test facilities"});
    return exit_good;
  }

  const vorlan::Options options = run_options(parsed);
  const vorlan::RunResult result = vorlan::run(options);
  show_console(result.console);
  const vorlan::judge::Verdict verdict = vorlan::judge::judge(options.args, result);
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
