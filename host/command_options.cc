/*
 * Turns a table of run options into cxxopts options whose values land straight in the caller's
 * Options. add_run_options() walks the table, leaves out the rows the command does not take, and
 * wraps a row's conversion in a CheckedValue, so text is checked and stored while parse() runs,
 * not fetched from its result afterwards. end_of_options() asks the same parser which long options
 * take a value, to find where the command's own words stop, so the options have to be added before
 * it is called.
 */
#include "command_options.h"

#include <sched.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vorlan::command {
namespace {

using Kind = CheckedValue::Kind;

constexpr std::uint64_t most_pid = INT_MAX;  // the process table counts in int
// One per CPU the host can see (CPU_SETSIZE) at most: far more only cost
// (4096 threads took 10 s to start and end on 15 CPUs).
constexpr std::uint64_t most_threads = CPU_SETSIZE;
// No limit but the type's: a number too large for 64 bits already fails in the conversion, before
// the range is compared.
constexpr std::uint64_t most_calls = std::numeric_limits<std::uint64_t>::max();

// One row of the table below, which is all that the parser, the help and the conversion of an
// option are made from.
struct RunOption {
  // Without the leading dashes, which the error message puts back.
  const char *name;
  const char *value_name;  // "" for a flag
  const char *help;
  // Lists the option under the test facilities' heading in the help.
  bool test_facility;
  bool judged;  // treespawner-judge takes it too
  // Converts TEXT (a flag's is "true") and stores it in INTO, or throws BadValue.
  void (*land)(std::string_view text, Options &into);
};

// The whole list is converted before the first insert, so a bad item leaves INTO as it was.
// Repeating the option adds to the set, and duplicates merge. MOST has to fit T, as the cast does
// not check.
template <class T>
void add_to(std::set<T> &into, std::string_view text, std::uint64_t least, std::uint64_t most) {
  for (std::uint64_t number : whole_numbers(text, least, most)) into.insert(static_cast<T>(number));
}

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr; the Options to fill comes in as an argument.
constexpr RunOption run_options[] = {
    {"dir", "DIR", "find child programs in DIR (default: the root program's directory)", false, true,
     [](std::string_view text, Options &into) { into.dir = std::filesystem::path(text); }},
    {"max-procs", "N", "at most N processes alive at once, 1 to 2147483647; exec beyond answers -1 (default 16384)",
     false, true,
     [](std::string_view text, Options &into) {
       into.max_procs = static_cast<unsigned>(whole_number(text, 1, most_pid));
     }},
    {"memory", "SIZE",
     "the most memory the run's processes may hold together: SIZE bytes, or with K, M or G (1024-based); "
     "exec beyond it answers -1 (default: half of the machine's memory)",
     false, true, [](std::string_view text, Options &into) { into.memory_limit = size_in_bytes(text); }},
    {"timeout", "SECONDS", "end the run, and every process in it, after SECONDS (a positive number)", false, true,
     [](std::string_view text, Options &into) { into.timeout = seconds(text); }},
    {"threads", "N", "serve the processes with N worker threads, up to 1024, all started at once (default or 0: one per CPU, "
     "at least 16, started as the tree grows)",
     false, true,
     [](std::string_view text, Options &into) {
       // 0 is let through here, unlike for max-procs, because it asks for the default number.
       into.threads = static_cast<unsigned>(whole_number(text, 0, most_threads));
     }},
    {"gdb", "PORT",
     "the root waits before its first instruction for gdb: target remote 127.0.0.1:PORT (0: any free port)", false,
     false, [](std::string_view text, Options &into) { into.gdb_port = static_cast<int>(whole_number(text, 0, 65535)); }},
    {"gdb-pid", "N", "with --gdb: process N waits for gdb instead of the root", false, false,
     [](std::string_view text, Options &into) { into.gdb_pid = static_cast<int>(whole_number(text, 1, most_pid)); }},
    {"trap-calls", "", "keep every kernel call a trap: no call site of the library's is rewritten into a direct call",
     false, true, [](std::string_view, Options &into) { into.rewrite_call_sites = false; }},
    {"fail-exec", "N[,N...]", "the Nth exec calls of the run (from 1) answer -1 and start nothing", true, true,
     [](std::string_view text, Options &into) { add_to(into.faults.fail_exec_calls, text, 1, most_calls); }},
    {"fail-exec-pid", "PID[,PID...]", "every exec made by these pids answers -1", true, true,
     [](std::string_view text, Options &into) { add_to(into.faults.fail_exec_pids, text, 1, most_pid); }},
    {"fail-wait", "N[,N...]", "the Nth wait calls of the run (from 1) answer -1", true, true,
     [](std::string_view text, Options &into) { add_to(into.faults.fail_wait_calls, text, 1, most_calls); }},
    {"fail-wait-pid", "PID[,PID...]", "every wait made by these pids answers -1", true, true,
     [](std::string_view text, Options &into) { add_to(into.faults.fail_wait_pids, text, 1, most_pid); }},
    {"answer", "SERVICE=WORD",
     "answer WORD, 32 bits in decimal or 0x hexadecimal, for SERVICE (a name or number), e.g. create=256; "
     "repeatable",
     true, false,
     [](std::string_view text, Options &into) {
       // A repeat for another service adds an answer, and one for the same service replaces the
       // earlier word: create=256 then create=1 leaves 1.
       const auto [service, word] = service_answer(text);
       into.faults.fixed_answers[service] = word;
     }},
    {"short-write", "N", "write accepts at most N bytes of each call", true, false,
     [](std::string_view text, Options &into) {
       into.faults.short_write = static_cast<std::uint32_t>(whole_number(text, 0, UINT32_MAX));
     }},
    {"refuse-write", "", "write puts nothing out and answers -1", true, false,
     [](std::string_view, Options &into) { into.faults.refuse_write = true; }},
    {"return-from-halt", "", "halt answers 0 instead of ending the run", true, false,
     [](std::string_view, Options &into) { into.faults.return_from_halt = true; }},
    {"return-from-exit", "", "exit answers 0 instead of ending the process", true, false,
     [](std::string_view, Options &into) { into.faults.return_from_exit = true; }},
};

// Whether NAME, a long option of PARSER, takes the next word as its value.
bool takes_next_word(const cxxopts::Options &parser, std::string_view name) {
  // The options are found through the parser's help listing, group by group, so those added
  // outside the table count too. A flag has an implicit value and so leaves the next word alone.
  for (const std::string &group : parser.groups())
    for (const cxxopts::HelpOptionDetails &option : parser.group_help(group).options)
      for (const std::string &long_name : option.l)
        if (long_name == name) return !option.has_implicit;
  // An unknown name is taken for one word by itself; refusing it is left to the parser.
  return false;
}

}  // namespace

// A row skipped for the judge is never added to its parser, so it is missing from the help as well
// as from the options known there.
void add_run_options(cxxopts::Options &parser, Options &options, Command command) {
  for (const RunOption &option : run_options) {
    if (command == Command::judge && !option.judged) continue;
    // The table has no separate mark for flags: an empty value name is what makes one.
    const Kind kind = *option.value_name == '\0' ? Kind::flag : Kind::value;
    // The function pointer is copied into the closure but OPTIONS is held by reference, which is
    // why it has to live until the parse is over.
    auto land = [land = option.land, &options](std::string_view text) { land(text, options); };
    parser.add_option(option.test_facility ? test_facilities : "", "", option.name, option.help,
                      std::make_shared<CheckedValue>(option.name, kind, land), option.value_name);
  }
}

cxxopts::ParseResult parse(cxxopts::Options &parser, int argc, const char *const *argv) {
  try {
    return parser.parse(argc, argv);
  } catch (const cxxopts::exceptions::exception &refused) {
    // Only cxxopts' own refusals are reworded here. A UsageError from CheckedValue is not a
    // cxxopts exception, so it passes through with its text unchanged.
    throw UsageError(std::string(refused.what()) + " (see --help)");
  }
}

// Starts after the program's name. For "vorlan --threads 4 prog --dir x", --threads takes word 2
// along, and word 3, prog, gives 3; the later --dir belongs to prog.
int end_of_options(const cxxopts::Options &parser, int argc, const char *const *argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view word = argv[i];
    if (word == "--") return i + 1;
    // A word with a single dash ends the options too, as only long ones are looked up.
    if (!word.starts_with("--")) return i;
    word.remove_prefix(2);
    // "--timeout=5" carries its value within the word, so only the form without "=" skips one
    // more.
    if (word.find('=') == std::string_view::npos && takes_next_word(parser, word)) i++;
  }
  // Also reached when the last option lacks its value: i then steps past argc, and argc is still
  // the answer.
  return argc;
}

}  // namespace vorlan::command
