/*
 * Turns the results of a run into text: JSON for the report and the trace, and a plain summary
 * line. process_json() and totals_json() build the pieces, which report_json() joins in memory and
 * ReportStream writes out one at a time, so a field added to either piece shows in both reports. A
 * ReportStream is constructed, given its records through add() and closed by finish(); it has no
 * lock, so these calls must not overlap.
 */
#include "report.h"

#include "fault_kinds.h"
#include "hex_text.h"

#include <lib/syscall-nr.h>

#include <utf8.h>

#include <cstdio>
#include <map>

namespace vorlan {
namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  // Eight digits with leading zeros, so 4096 gives 0x00001000; with the prefix and the final null
  // that takes 11 of the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// A command line holds whatever bytes its program chose, and JSON holds
// UTF-8: text that is not UTF-8 shows with U+FFFD for each bad sequence, and
// KEY_hex beside it keeps the exact bytes.
void put_text(nlohmann::ordered_json &object, const std::string &key, const std::string &bytes) {
  if (utf8::is_valid(bytes)) {
    object[key] = bytes;
    return;
  }
  object[key] = utf8_text(bytes);
  // The key with _hex appears only for text that is not UTF-8, so a reader can take its presence
  // as the sign that the plain key is inexact.
  object[key + "_hex"] = hex_bytes(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

// Every string in the document went through put_text; replacing what is
// still not UTF-8 only keeps a slip from ending the host.
std::string dump(const nlohmann::ordered_json &document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// How one process ended, in the words of the summary.
std::string ended_as(Ending how, std::int32_t status) {
  switch (how) {
    case Ending::exit:
      return status == 0 ? "exited 0" : "exited non-zero";
    case Ending::fault:
      return "faulted";
    case Ending::halt:
      return "halted";
    case Ending::timeout:
      return "timed out";
    case Ending::interrupted:
      return "interrupted";
    case Ending::not_started:
      break;
  }
  return "did not start";
}

// How many processes ended each way, in the words of the summary.
std::map<std::string, std::size_t> summary_counts(const ProcessCounts &counts) {
  std::map<std::string, std::size_t> by_words;
  for (const auto &[how, count] : counts.endings) {
    if (how != Ending::exit) {
      // The status matters only for an exit, so the -1 passed here has no effect on the words.
      by_words[ended_as(how, -1)] += count;
      continue;
    }
    // Exits are counted under one ending and split here: 16 exits of which 3 were non-zero give 13
    // "exited 0" and 3 "exited non-zero". A part that is zero gets no entry, because
    // summary_line() takes a lone "exited 0" entry to mean that all did.
    if (count > counts.nonzero_exits) by_words["exited 0"] += count - counts.nonzero_exits;
    if (counts.nonzero_exits > 0) by_words["exited non-zero"] += counts.nonzero_exits;
  }
  return by_words;
}

// JSON's lines after the first indented by INDENT.
std::string indented(const std::string &text, const std::string &indent) {
  std::string out;
  for (char c : text) {
    out += c;
    // JSON escapes a newline inside a string, so only the layout's own newlines are met here and
    // no value is changed.
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json process_json(const ProcessRecord &p) {
  nlohmann::ordered_json ending = {{"kind", ending_name(p.ending)}};
  if (p.ending == Ending::fault) {
    put_text(ending, "fault", p.fault);
    ending["address"] = hex(p.fault_address);
  }
  // For an interrupted process the record's fault field holds the text shown as the signal, and
  // there is no address.
  if (p.ending == Ending::interrupted) ending["signal"] = p.fault;
  nlohmann::ordered_json process = {{"pid", p.pid}, {"parent", p.parent}};
  put_text(process, "command_line", p.command_line);
  process["status"] = p.status;
  process["ending"] = ending;
  process["start"] = p.start;
  process["end"] = p.end;
  return process;
}

nlohmann::ordered_json totals_json(const RunResult &result) {
  std::map<std::string, std::size_t> endings;
  // The map sorts the endings by name, whatever order the counts come in.
  for (const auto &[how, count] : result.counts.endings) endings[ending_name(how)] += count;
  return {{"processes", result.counts.started},
          {"endings", endings},
          {"exit_code", result.exit_code},
          {"halted", result.halted},
          {"timed_out", result.timed_out},
          {"interrupted_by", result.interrupted_by != 0 ? nlohmann::ordered_json(signal_text(result.interrupted_by))
                                                        : nlohmann::ordered_json()},
          {"peak_memory", result.peak_memory},
          {"seconds", result.seconds}};
}

nlohmann::ordered_json report_json(const RunResult &result) {
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  for (const ProcessRecord &p : result.processes) processes.push_back(process_json(p));
  return {{"processes", processes}, {"totals", totals_json(result)}};
}

ReportStream::ReportStream(const std::string &path) : out_(path, std::ios::binary | std::ios::trunc) {
  out_ << "{\n  \"processes\": [";
}

void ReportStream::add(const ProcessRecord &record) {
  // The separator goes before a record rather than after it, so the list never ends in a comma and
  // add() need not know which record is last. An indent of -1 puts the whole record on one line.
  out_ << (first_ ? "\n    " : ",\n    ") << dump(process_json(record), -1);
  first_ = false;
}

bool ReportStream::finish(const RunResult &result) {
  // With no records the bracket closes at once, giving an empty list. The totals are laid out as a
  // document of their own, then shifted two spaces to sit inside the outer object.
  out_ << (first_ ? "]" : "\n  ]") << ",\n  \"totals\": " << indented(dump(totals_json(result), 2), "  ") << "\n}\n";
  // Closing flushes what is still buffered, so the check must come after it; a write that failed
  // earlier, in add(), also still shows in fail().
  out_.close();
  return !out_.fail();
}

std::string report_text(const RunResult &result) { return dump(report_json(result), 2) + "\n"; }

std::string trace_line(const TraceRecord &record) {
  nlohmann::ordered_json line = {{"pid", record.pid},
                         {"service", service_name(record.service)},
                         {"number", record.service},
                         {"args", record.args}};
  // A call without an answer keeps the key with null, which tells it apart from one answered with
  // 0.
  if (record.answered)
    line["answer"] = record.answer;
  else
    line["answer"] = nullptr;
  if (record.service == SYS_WRITE) line["bytes"] = record.bytes;
  return dump(line, -1);
}

std::string utf8_text(const std::string &bytes) { return utf8::replace_invalid(bytes); }

std::string summary_line(const RunResult &result) {
  const std::map<std::string, std::size_t> counts = summary_counts(result.counts);
  std::string endings;
  if (counts.size() == 1 && counts.begin()->first == "exited 0") {
    endings = "all exited 0";
  } else {
    for (const auto &[how, count] : counts) endings += (endings.empty() ? "" : ", ") + std::to_string(count) + " " + how;
  }
  std::string root = "no root";
  // Without a started process, result.root describes none and is not read.
  if (result.counts.started > 0) {
    const ProcessRecord &first = result.root;
    root = first.ending == Ending::exit ? "root exited " + std::to_string(first.status)
                                        : "root " + ended_as(first.ending, first.status);
    if (first.ending == Ending::fault || first.ending == Ending::interrupted) root += " (" + first.fault + ")";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
  return "vorlan: " + std::to_string(result.counts.started) + " processes; " + endings + "; " + root + "; " +
         seconds;
}

}  // namespace vorlan
