#include "judge.h"

#include "spawn_rules.h"

#include <lib/syscall-nr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>

namespace vorlan::judge {
namespace {

// Printable form of console text, with the newline spelled out.
std::string printable(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += {'\\', c};
    else
      out += c;
  }
  return out + "\"";
}

// The argument words that are user addresses: exec's line, write's buffer.
bool is_address(const TraceRecord &call, std::size_t argument) {
  return (call.service == SYS_EXEC && argument == 0) || (call.service == SYS_WRITE && argument == 1);
}

std::string describe(const TraceRecord &call) {
  std::string out = std::string(service_name(call.service)) + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    char word[16];
    if (is_address(call, i))
      std::snprintf(word, sizeof word, "%#x", call.args[i]);
    else
      std::snprintf(word, sizeof word, "%d", static_cast<std::int32_t>(call.args[i]));
    out += (i ? ", " : "") + std::string(word);
  }
  out += ")";
  if (call.answered) out += " -> " + std::to_string(call.answer);
  return out;
}

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

// The run's records, by pid and by trace index.
class RunIndex {
 public:
  // With the console alone to judge the writes by, any write in the trace is
  // left out of each process's calls.
  RunIndex(const RunResult &result, Writes writes) : result_(result) {
    for (const ProcessRecord &record : result.processes) records_[record.pid] = &record;
    for (std::size_t i = 0; i < result.trace.size(); ++i)
      if (writes == Writes::traced || result.trace[i].service != SYS_WRITE) calls_[result.trace[i].pid].push_back(i);
  }

  const TraceRecord &call(std::size_t index) const { return result_.trace[index]; }
  const std::vector<std::size_t> &calls_of(int pid) const {
    static const std::vector<std::size_t> none;
    auto found = calls_.find(pid);
    return found == calls_.end() ? none : found->second;
  }
  const ProcessRecord *record(int pid) const {
    auto found = records_.find(pid);
    return found == records_.end() ? nullptr : found->second;
  }

 private:
  const RunResult &result_;
  std::map<int, const ProcessRecord *> records_;
  std::map<int, std::vector<std::size_t>> calls_;
};

// What each write the rules called for must have put on the console, by
// trace index.
using ExpectedTexts = std::map<std::size_t, std::string>;

// A write's bytes on the console.  The host gives a write its place in the
// trace while it holds the console, so the console is the writes' bytes in
// trace order, each write's in one piece.
struct Piece {
  std::size_t call = 0;     // trace index of the write
  std::size_t offset = 0;   // where its bytes begin on the console
  std::string_view text;    // what the console shows there
};

struct ConsoleSplit {
  std::vector<Piece> pieces;
  std::size_t written = 0;  // bytes the writes put out
};

ConsoleSplit split_console(const RunResult &result) {
  ConsoleSplit split;
  const std::string_view console = result.console;
  for (std::size_t i = 0; i < result.trace.size(); ++i) {
    const TraceRecord &call = result.trace[i];
    if (call.service != SYS_WRITE || call.bytes == 0) continue;
    const std::size_t offset = std::min(split.written, console.size());
    split.pieces.push_back({i, offset, console.substr(offset, call.bytes)});
    split.written += call.bytes;
  }
  return split;
}

// A process that the rules say must exist.
struct Expected {
  int pid = 0;
  int parent = 0;
  std::vector<std::string> argv;
  std::optional<std::string> line;          // what its parent handed to exec
  std::optional<std::size_t> parent_plus;   // trace index of the parent's "+"
};

// Walks the driver's steps for one process, taking each kernel answer from the
// process's own calls in the trace.  After the first call that is not the one
// the rules call for, comparing stops, and the rest of the walk assumes that
// every exec started nothing and every wait succeeded, so that the expected
// tally stays complete.
class Replay {
 public:
  Replay(const RunIndex &index, const Expected &process, Verdict &verdict,
         std::deque<Expected> &children, ExpectedTexts &texts, Writes writes)
      : index_(index), process_(process), verdict_(verdict), children_(children), texts_(texts),
        calls_(index.calls_of(process.pid)), writes_(writes) {}

  void run() {
    const std::vector<std::string> &argv = process_.argv;
    if (argv.size() != 4) return end(usage_message, 1);
    write(plus_message);
    const std::int32_t spawn = read_number(argv[2]);
    if (spawn > max_spawn) return end(max_spawn_message, -1);
    if (spawn == 0) return end({}, 0);
    const std::string line = child_command_line(argv);
    std::vector<std::optional<std::int32_t>> pids;
    for (std::int32_t i = 0; i < spawn; ++i) pids.push_back(exec(line));
    if (read_number(argv[3]) == 0) return end({}, 0);
    bool failed = false;
    for (const auto &pid : pids) failed |= !wait(pid);
    if (failed) return end(failure_message, 1);
    end({}, 0);
  }

 private:
  void differ(std::string what, std::string expected, std::string seen) {
    verdict_.differences.push_back(
        {process_.pid, std::move(what), std::move(expected), std::move(seen)});
  }

  // The next call of this process, when it is SERVICE; otherwise a difference.
  const TraceRecord *take(int service, const std::string &expected_call) {
    if (!in_step_) return nullptr;
    const std::string what = "kernel call " + std::to_string(cursor_ + 1) + " of the process";
    if (cursor_ == calls_.size()) {
      differ(what, expected_call, "none");
      in_step_ = false;
      return nullptr;
    }
    const TraceRecord &call = index_.call(calls_[cursor_]);
    if (call.service != service) {
      differ(what, expected_call, describe(call));
      in_step_ = false;
      return nullptr;
    }
    ++cursor_;
    return &call;
  }

  void write(std::string_view message) {
    if (writes_ == Writes::console_only) return tally(message);
    const std::string expected_call = "write(1, " + printable(message) + ", " +
                                      std::to_string(message.size()) + ")";
    const std::size_t at = cursor_ < calls_.size() ? calls_[cursor_] : 0;
    const TraceRecord *call = take(SYS_WRITE, expected_call);
    std::string_view shown = message;
    if (call && (call->args.size() < 3 || call->args[0] != 1 || call->args[2] != message.size())) {
      differ("kernel call " + std::to_string(cursor_) + " of the process", expected_call,
             describe(*call));
      in_step_ = false;
      call = nullptr;
    }
    if (call) {
      shown = message.substr(0, std::min<std::size_t>(call->bytes, message.size()));
      texts_[at] = shown;
      if (message == plus_message) check_order(at);
    }
    tally(shown);
  }

  // A child hands its "+" to the kernel only after its parent has.
  void check_order(std::size_t plus_at) {
    plus_at_ = plus_at;
    if (process_.parent_plus && plus_at < *process_.parent_plus)
      differ("order of \"+\"", "after the parent's (trace record " +
                                   std::to_string(*process_.parent_plus + 1) + ")",
             "before it (trace record " + std::to_string(plus_at + 1) + ")");
  }

  void tally(std::string_view shown) {
    Tally &expected = verdict_.expected;
    expected.plus += static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '+'));
    if (shown == failure_message) expected.failure_messages.push_back(process_.pid);
    if (shown == usage_message) expected.usage_messages.push_back(process_.pid);
    if (shown == max_spawn_message) expected.max_spawn_messages.push_back(process_.pid);
  }

  std::optional<std::int32_t> exec(const std::string &line) {
    const TraceRecord *call = take(SYS_EXEC, "exec(" + printable(line) + ")");
    if (!call) return std::nullopt;
    ++verdict_.kernel.execs;
    if (call->answer < 0) ++verdict_.kernel.failed_execs;
    if (call->answer > 0)
      children_.push_back({call->answer, process_.pid, split_command_line(line), line, plus_at_});
    return call->answer;
  }

  // True when the wait counts as a success.
  bool wait(std::optional<std::int32_t> pid) {
    const std::string shown = pid ? std::to_string(*pid) : "the answer of its exec";
    const TraceRecord *call = take(SYS_WAIT, "wait(" + shown + ")");
    if (!call) return true;
    if (pid && (call->args.empty() || static_cast<std::int32_t>(call->args[0]) != *pid))
      differ("wait argument", shown, describe(*call));
    ++verdict_.kernel.waits;
    if (call->answer >= 0) return true;
    ++verdict_.kernel.failed_waits;
    return false;
  }

  // The last message, if any, then exit with STATUS and nothing after it.
  void end(std::string_view message, std::int32_t status) {
    if (!message.empty()) write(message);
    verdict_.expected.statuses[status]++;
    if (in_step_ && cursor_ < calls_.size() && index_.call(calls_[cursor_]).service == SYS_EXIT) {
      const TraceRecord &call = index_.call(calls_[cursor_++]);
      if (call.args.empty() || static_cast<std::int32_t>(call.args[0]) != status)
        differ("exit call", "exit(" + std::to_string(status) + ")", describe(call));
    }
    if (in_step_ && cursor_ < calls_.size())
      differ("kernel calls after the end", "none", describe(index_.call(calls_[cursor_])));
    check_ending(status);
  }

  void check_ending(std::int32_t status) {
    const ProcessRecord *record = index_.record(process_.pid);
    if (record->ending != Ending::exit) {
      std::string seen = ending_name(record->ending);
      if (!record->fault.empty()) seen += ": " + record->fault;
      differ("ending", "exit with status " + std::to_string(status), seen);
    } else if (record->status != status) {
      differ("exit status", std::to_string(status), std::to_string(record->status));
    }
  }

  const RunIndex &index_;
  const Expected &process_;
  Verdict &verdict_;
  std::deque<Expected> &children_;
  ExpectedTexts &texts_;
  const std::vector<std::size_t> &calls_;
  const Writes writes_;
  std::size_t cursor_ = 0;
  bool in_step_ = true;
  std::optional<std::size_t> plus_at_;
};

// A started child must be the process the kernel says it started, running
// the line its parent handed over.
bool check_record(const RunIndex &index, const Expected &process, Verdict &verdict) {
  const ProcessRecord *record = index.record(process.pid);
  if (!record) {
    verdict.differences.push_back({process.pid, "process",
                                   process.line ? "started by its parent's exec" : "the root",
                                   "no record of it"});
    return false;
  }
  if (record->parent != process.parent)
    verdict.differences.push_back({process.pid, "parent", std::to_string(process.parent),
                                   std::to_string(record->parent)});
  if (process.line && split_command_line(record->command_line) != process.argv)
    verdict.differences.push_back(
        {process.pid, "command line", printable(*process.line), printable(record->command_line)});
  return true;
}

void check_run(const RunResult &result, Verdict &verdict) {
  auto &differences = verdict.differences;
  if (!result.error.empty()) differences.push_back({0, "host", "a run", result.error});
  if (result.timed_out)
    differences.push_back({0, "end of the run", "every process ended", "timed out"});
  if (result.halted) differences.push_back({0, "end of the run", "every process ended", "halt"});
  if (result.interrupted_by != 0)
    differences.push_back({0, "end of the run", "every process ended",
                           std::string("interrupted by SIG") + sigabbrev_np(result.interrupted_by)});
  if (result.trace.empty() && !result.processes.empty())
    differences.push_back({0, "trace", "kept", "empty (run with keep_trace)"});
}

// Every write the rules called for must have put out what they say, and the
// writes must account for the whole console.
void check_console(const RunResult &result, const ConsoleSplit &split, const ExpectedTexts &texts,
                   Verdict &verdict) {
  for (const Piece &piece : split.pieces) {
    auto text = texts.find(piece.call);
    if (text == texts.end() || piece.text == text->second) continue;
    verdict.differences.push_back({result.trace[piece.call].pid,
                                   "console text of its write (trace record " + std::to_string(piece.call + 1) +
                                       ", console byte " + std::to_string(piece.offset) + ")",
                                   printable(text->second), printable(piece.text)});
  }
  if (split.written != result.console.size())
    verdict.differences.push_back({0, "console bytes",
                                   std::to_string(split.written) + " (what the writes put out)",
                                   std::to_string(result.console.size())});
}

void tally_processes(const RunResult &result, Verdict &verdict) {
  Tally &seen = verdict.seen;
  seen.processes = result.processes.size();
  seen.plus = static_cast<std::size_t>(std::count(result.console.begin(), result.console.end(), '+'));
  for (const ProcessRecord &record : result.processes) seen.statuses[record.status]++;
}

void tally_seen(const RunResult &result, const ConsoleSplit &split, Verdict &verdict) {
  Tally &seen = verdict.seen;
  tally_processes(result, verdict);
  for (const Piece &piece : split.pieces) {
    const int pid = result.trace[piece.call].pid;
    for (auto n = count_of(piece.text, failure_message); n > 0; --n) seen.failure_messages.push_back(pid);
    for (auto n = count_of(piece.text, usage_message); n > 0; --n) seen.usage_messages.push_back(pid);
    for (auto n = count_of(piece.text, max_spawn_message); n > 0; --n) seen.max_spawn_messages.push_back(pid);
  }
}

// Without the writes in the trace, the console must be the rules' messages,
// each whole, as many of each as the rules call for; their writers are not
// known (pid 0).
void check_console_alone(const RunResult &result, Verdict &verdict) {
  struct Kind {
    std::string_view text;
    const char *name;
    std::vector<int> Tally::*list;
  };
  const Kind kinds[] = {{failure_message, "YOU HAVE FAILED", &Tally::failure_messages},
                        {usage_message, "usage message", &Tally::usage_messages},
                        {max_spawn_message, "MAX_SPAWN message", &Tally::max_spawn_messages}};
  tally_processes(result, verdict);
  Tally &seen = verdict.seen;
  const std::string_view console = result.console;
  bool garbled = false;
  for (std::size_t at = 0; at < console.size();) {
    if (console[at] == plus_message[0]) {
      ++at;
      continue;
    }
    const Kind *kind = nullptr;
    for (const Kind &k : kinds)
      if (console.substr(at).starts_with(k.text)) kind = &k;
    if (kind) {
      (seen.*(kind->list)).push_back(0);
      at += kind->text.size();
      continue;
    }
    if (!garbled)
      verdict.differences.push_back({0, "console text at byte " + std::to_string(at),
                                     "the rules' messages, each whole", printable(console.substr(at, 40))});
    garbled = true;
    ++at;
  }
  const Tally &expected = verdict.expected;
  if (seen.plus != expected.plus)
    verdict.differences.push_back(
        {0, "\"+\" on the console", std::to_string(expected.plus), std::to_string(seen.plus)});
  for (const Kind &k : kinds)
    if ((seen.*(k.list)).size() != (expected.*(k.list)).size())
      verdict.differences.push_back({0, std::string(k.name) + " on the console",
                                     std::to_string((expected.*(k.list)).size()),
                                     std::to_string((seen.*(k.list)).size())});
}

}  // namespace

Verdict judge(const std::vector<std::string> &words, const RunResult &result, Writes writes) {
  Verdict verdict;
  verdict.words = words;
  verdict.writers_known = writes == Writes::traced;
  if (words.size() == 3) {
    const std::int32_t depth = read_number(words[1]);
    if (depth >= 0 && depth <= max_spawn) verdict.full_tree = full_tree_size(depth);
  }
  check_run(result, verdict);
  const RunIndex index(result, writes);
  ExpectedTexts texts;

  std::deque<Expected> queue;
  Expected root;
  root.pid = result.processes.empty() ? 1 : result.processes.front().pid;
  root.argv.push_back("treespawner");
  root.argv.insert(root.argv.end(), words.begin(), words.end());
  queue.push_back(std::move(root));

  std::set<int> expected_pids;
  while (!queue.empty()) {
    const Expected process = std::move(queue.front());
    queue.pop_front();
    expected_pids.insert(process.pid);
    ++verdict.expected.processes;
    if (check_record(index, process, verdict)) Replay(index, process, verdict, queue, texts, writes).run();
  }
  for (const ProcessRecord &record : result.processes)
    if (!expected_pids.contains(record.pid))
      verdict.differences.push_back({record.pid, "process", "none (no exec of the rules started it)",
                                     printable(record.command_line)});

  if (writes == Writes::console_only) {
    check_console_alone(result, verdict);
    return verdict;
  }
  const ConsoleSplit split = split_console(result);
  check_console(result, split, texts, verdict);
  tally_seen(result, split, verdict);
  return verdict;
}

}  // namespace vorlan::judge
