// vorlan: runs a Vorlan user program, and every program it starts, as
// sandboxed Linux processes, serving their kernel calls.
#include "report.h"
#include "run.h"

#include <cxxopts.hpp>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace {

constexpr int usage_error = 125;

struct OptionSpec {
  const char *name;
  const char *help;
  const char *value;  // the value's name; nullptr for a flag
  bool test_facility;
};

constexpr OptionSpec option_specs[] = {
    {"dir", "find child programs in DIR (default: the root program's directory)", "DIR", false},
    {"max-procs", "at most N processes alive at once; exec beyond answers -1 (default 16384)", "N", false},
    {"timeout", "end the run, and every process in it, after SECONDS", "SECONDS", false},
    {"report", "write a JSON report of every process to FILE", "FILE", false},
    {"trace", "write one JSON line per kernel call to FILE", "FILE", false},
    {"summary", "print a summary line on standard error (default when it is a terminal)", nullptr, false},
    {"threads", "serve the processes with N worker threads (default: one per CPU, at least 16)", "N", false},
    {"gdb", "the root waits before its first instruction for gdb: target remote 127.0.0.1:PORT (0: any free port)", "PORT", false},
    {"gdb-pid", "with --gdb: process N waits for gdb instead of the root", "N", false},
    {"help", "show this help", nullptr, false},
    {"fail-exec", "the Nth exec calls of the run (from 1) answer -1 and start nothing", "N[,N...]", true},
    {"fail-exec-pid", "every exec made by these pids answers -1", "PID[,PID...]", true},
    {"fail-wait", "the Nth wait calls of the run (from 1) answer -1", "N[,N...]", true},
    {"fail-wait-pid", "every wait made by these pids answers -1", "PID[,PID...]", true},
    {"answer", "answer WORD for SERVICE (a name or number), e.g. create=256; repeatable", "SERVICE=WORD", true},
    {"short-write", "write accepts at most N bytes of each call", "N", true},
    {"refuse-write", "write puts nothing out and answers -1", nullptr, true},
    {"return-from-halt", "halt answers 0 instead of ending the run", nullptr, true},
    {"return-from-exit", "exit answers 0 instead of ending the process", nullptr, true},
};

[[noreturn]] void fail(const std::string &reason) {
  std::cerr << "vorlan: " << reason << "\n";
  std::exit(usage_error);
}

const OptionSpec *find_spec(std::string_view name) {
  for (const OptionSpec &spec : option_specs)
    if (name == spec.name) return &spec;
  return nullptr;
}

// Where the host's own words end: at "--", or at the first word that is no
// option, so that the program's arguments may look like options.
int program_index(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view word = argv[i];
    if (word == "--") return i + 1;
    if (!word.starts_with("--")) return i;
    word.remove_prefix(2);
    if (word.find('=') != std::string_view::npos) continue;
    const OptionSpec *spec = find_spec(word);
    if (spec != nullptr && spec->value != nullptr) i++;
  }
  return argc;
}

template <class T>
T parse_number(const std::string &text, const char *option) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) fail(std::string("--") + option + ": not a number: " + text);
  return value;
}

template <class T>
std::set<T> parse_list(const std::string &text, const char *option) {
  std::set<T> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    values.insert(parse_number<T>(text.substr(start, comma - start), option));
    start = comma + 1;
  }
  return values;
}

// A 32-bit word, written in decimal (signed or not) or in hexadecimal.
std::uint32_t parse_word(const std::string &text) {
  long long value = 0;
  std::string_view digits = text;
  int base = 10;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() || value > 0xffffffffLL)
    fail("--answer: not a 32-bit word: " + text);
  return static_cast<std::uint32_t>(negative ? -value : value);
}

int parse_service(const std::string &text) {
  for (int service = 0; service < 20; service++)
    if (text == vorlan::service_name(service)) return service;
  int number = parse_number<int>(text, "answer");
  if (number < 0 || number >= 20) fail("--answer: no such service: " + text);
  return number;
}

cxxopts::Options make_parser() {
  cxxopts::Options parser("vorlan", "Runs a Vorlan user program tree as sandboxed Linux processes.");
  parser.custom_help("[OPTIONS] [--] PROGRAM [ARG...]");
  for (const OptionSpec &spec : option_specs) {
    const char *group = spec.test_facility ? "Test facilities (make the kernel misbehave)" : "";
    if (spec.value != nullptr)
      parser.add_option(group, "", spec.name, spec.help, cxxopts::value<std::vector<std::string>>(), spec.value);
    else
      parser.add_option(group, "", spec.name, spec.help, cxxopts::value<bool>(), "");
  }
  return parser;
}

std::string last(const cxxopts::ParseResult &parsed, const char *name) {
  return parsed[name].as<std::vector<std::string>>().back();
}

vorlan::Options build_options(const cxxopts::ParseResult &parsed) {
  vorlan::Options options;
  options.console_fd = STDOUT_FILENO;
  if (parsed.count("dir")) options.dir = last(parsed, "dir");
  if (parsed.count("max-procs")) options.max_procs = parse_number<unsigned>(last(parsed, "max-procs"), "max-procs");
  if (parsed.count("threads")) options.threads = parse_number<unsigned>(last(parsed, "threads"), "threads");
  if (parsed.count("timeout")) {
    try {
      options.timeout = std::stod(last(parsed, "timeout"));
    } catch (const std::exception &) {
      fail("--timeout: not a number: " + last(parsed, "timeout"));
    }
  }
  options.keep_trace = parsed.count("trace") > 0;
  if (parsed.count("gdb")) options.gdb_port = parse_number<int>(last(parsed, "gdb"), "gdb");
  if (parsed.count("gdb-pid")) {
    if (!parsed.count("gdb")) fail("--gdb-pid needs --gdb");
    options.gdb_pid = parse_number<int>(last(parsed, "gdb-pid"), "gdb-pid");
  }

  vorlan::Faults &faults = options.faults;
  if (parsed.count("fail-exec")) faults.fail_exec_calls = parse_list<std::uint64_t>(last(parsed, "fail-exec"), "fail-exec");
  if (parsed.count("fail-exec-pid")) faults.fail_exec_pids = parse_list<int>(last(parsed, "fail-exec-pid"), "fail-exec-pid");
  if (parsed.count("fail-wait")) faults.fail_wait_calls = parse_list<std::uint64_t>(last(parsed, "fail-wait"), "fail-wait");
  if (parsed.count("fail-wait-pid")) faults.fail_wait_pids = parse_list<int>(last(parsed, "fail-wait-pid"), "fail-wait-pid");
  if (parsed.count("answer")) {
    for (const std::string &pair : parsed["answer"].as<std::vector<std::string>>()) {
      std::size_t equals = pair.find('=');
      if (equals == std::string::npos) fail("--answer takes SERVICE=WORD: " + pair);
      faults.fixed_answers[parse_service(pair.substr(0, equals))] = parse_word(pair.substr(equals + 1));
    }
  }
  if (parsed.count("short-write")) faults.short_write = parse_number<std::uint32_t>(last(parsed, "short-write"), "short-write");
  faults.refuse_write = parsed.count("refuse-write") > 0;
  faults.return_from_halt = parsed.count("return-from-halt") > 0;
  faults.return_from_exit = parsed.count("return-from-exit") > 0;
  return options;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) std::cerr << "vorlan: cannot write " << path << "\n";
}

std::string trace_text(const vorlan::RunResult &result) {
  std::string text;
  for (const auto &record : result.trace) text += vorlan::trace_line(record) + "\n";
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int split = program_index(argc, argv);
  cxxopts::Options parser = make_parser();
  cxxopts::ParseResult parsed;
  try {
    parsed = parser.parse(split, argv);
  } catch (const std::exception &e) {
    fail(std::string(e.what()) + " (see --help)");
  }
  if (parsed.count("help")) {
    std::cout << parser.help({"", "Test facilities (make the kernel misbehave)"});
    return 0;
  }
  if (!parsed.unmatched().empty()) fail("unexpected word: " + parsed.unmatched().front());
  if (split >= argc) fail("no program named (see --help)");

  vorlan::Options options = build_options(parsed);
  options.program = argv[split];
  options.args.assign(argv + split + 1, argv + argc);

  const bool terminal = isatty(STDERR_FILENO);
  if (terminal) {
    options.on_progress = [](const vorlan::Progress &p) {
      if (p.seconds >= 1) std::fprintf(stderr, "\rvorlan: %zu started, %d running, %zu ended; %.0f s ", p.started, p.alive,
                                       p.started - static_cast<std::size_t>(p.alive), p.seconds);
    };
  }
  vorlan::RunResult result = vorlan::run(options);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  if (!result.error.empty()) fail(result.error);
  if (!result.console_error.empty()) std::cerr << "vorlan: " << result.console_error << "\n";

  if (parsed.count("report")) write_file(last(parsed, "report"), vorlan::report_json(result).dump(2) + "\n");
  if (parsed.count("trace")) write_file(last(parsed, "trace"), trace_text(result));
  if (parsed.count("summary") || terminal) std::cerr << vorlan::summary_line(result) << "\n";
  return result.exit_code;
}
