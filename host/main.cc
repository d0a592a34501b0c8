// vorlan: runs a Vorlan user program, and every program it starts, as
// sandboxed Linux processes, serving their kernel calls.  Its messages go
// through stdio: <iostream> would cost every start its streams' set-up.
#include "command_options.h"
#include "report.h"
#include "run.h"
#include "version.h"

#include <cxxopts.hpp>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int usage_error = 125;

[[noreturn]] void fail(const std::string &reason) {
  std::fprintf(stderr, "vorlan: %s\n", reason.c_str());
  std::exit(usage_error);
}

// The run's options land in OPTIONS as the parser reads them.
cxxopts::Options make_parser(vorlan::Options &options) {
  cxxopts::Options parser("vorlan", "Runs a Vorlan user program tree as sandboxed Linux processes.");
  parser.custom_help("[OPTIONS] [--] PROGRAM [ARG...]");
  vorlan::command::add_run_options(parser, options, vorlan::command::Command::vorlan);
  parser.add_options()
      ("report", "write a JSON report of every process to FILE", cxxopts::value<std::string>(), "FILE")
      ("trace", "write one JSON line per kernel call to FILE", cxxopts::value<std::string>(), "FILE")
      ("summary", "print a summary line on standard error (default when it is a terminal)")
      ("help", "show this help")
      ("version", "show the version");
  return parser;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) std::fprintf(stderr, "vorlan: cannot write %s\n", path.c_str());
}

std::string trace_text(const vorlan::RunResult &result) {
  std::string text;
  for (const auto &record : result.trace) text += vorlan::trace_line(record) + "\n";
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  vorlan::Options options;
  // A command line that begins with its program names no option (the
  // options end at the first word that is none): the parser, whose table
  // and the C++ locale it asks for take some 130 us to make and unmake, a
  // fifteenth of a run of one process, is made only for one that may.
  std::optional<cxxopts::Options> parser;
  int split = 1;
  cxxopts::ParseResult parsed;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--")) {
    parser.emplace(make_parser(options));
    split = vorlan::command::end_of_options(*parser, argc, argv);
    try {
      parsed = vorlan::command::parse(*parser, split, argv);
    } catch (const vorlan::command::UsageError &e) {
      fail(e.what());
    }
  }
  if (parsed.count("help")) {
    std::fputs(parser->help({"", vorlan::command::test_facilities}).c_str(), stdout);
    return 0;
  }
  if (parsed.count("version")) {
    std::printf("%s\n", vorlan::version_line);
    return 0;
  }
  if (!parsed.unmatched().empty()) fail("unexpected word: " + parsed.unmatched().front());
  if (split >= argc) fail("no program named (see --help)");
  if (parsed.count("gdb-pid") && !parsed.count("gdb")) fail("--gdb-pid needs --gdb");

  options.console_fd = STDOUT_FILENO;
  options.keep_trace = parsed.count("trace") > 0;
  options.catch_signals = true;  // SIGINT, SIGTERM, SIGHUP: the run ends whole, exit 128 + N
  options.shed_calling_thread = true;
  options.program = argv[split];
  options.args.assign(argv + split + 1, argv + argc);

  const bool terminal = isatty(STDERR_FILENO);
  if (terminal) {
    options.on_progress = [](const vorlan::Progress &p) {
      if (p.seconds >= 1) std::fprintf(stderr, "\rvorlan: %zu started, %d running, %zu ended; %.0f s ", p.started, p.alive,
                                       p.started - static_cast<std::size_t>(p.alive), p.seconds);
    };
  }
  // The report is written as records become final, so that the host holds
  // none of the ended processes' records; whole even when the run fails.
  options.keep_records = false;
  std::optional<vorlan::ReportStream> report;
  if (parsed.count("report")) {
    report.emplace(parsed["report"].as<std::string>());
    if (!report->opened()) fail("cannot write " + parsed["report"].as<std::string>());
    options.on_process_record = [&report](const vorlan::ProcessRecord &record) { report->add(record); };
  }
  vorlan::RunResult result = vorlan::run(options);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  if (report && !report->finish(result))
    std::fprintf(stderr, "vorlan: cannot write %s\n", parsed["report"].as<std::string>().c_str());
  if (!result.error.empty()) fail(result.error);
  if (!result.console_error.empty()) std::fprintf(stderr, "vorlan: %s\n", result.console_error.c_str());

  if (parsed.count("trace")) write_file(parsed["trace"].as<std::string>(), trace_text(result));
  if (parsed.count("summary") || terminal) std::fprintf(stderr, "%s\n", vorlan::summary_line(result).c_str());
  return result.exit_code;
}
