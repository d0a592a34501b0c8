#include "report.h"

#include <lib/syscall-nr.h>

#include <cstdio>
#include <map>

namespace vorlan {
namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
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
      by_words[ended_as(how, -1)] += count;
      continue;
    }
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
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json process_json(const ProcessRecord &p) {
  nlohmann::ordered_json ending = {{"kind", ending_name(p.ending)}};
  if (p.ending == Ending::fault) {
    ending["fault"] = p.fault;
    ending["address"] = hex(p.fault_address);
  }
  return {{"pid", p.pid},       {"parent", p.parent}, {"command_line", p.command_line},
          {"status", p.status}, {"ending", ending},   {"start", p.start},
          {"end", p.end}};
}

nlohmann::ordered_json totals_json(const RunResult &result) {
  std::map<std::string, std::size_t> endings;
  for (const auto &[how, count] : result.counts.endings) endings[ending_name(how)] += count;
  return {{"processes", result.counts.started},
          {"endings", endings},
          {"exit_code", result.exit_code},
          {"halted", result.halted},
          {"timed_out", result.timed_out},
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
  out_ << (first_ ? "\n    " : ",\n    ") << process_json(record).dump();
  first_ = false;
}

bool ReportStream::finish(const RunResult &result) {
  out_ << (first_ ? "]" : "\n  ]") << ",\n  \"totals\": " << indented(totals_json(result).dump(2), "  ") << "\n}\n";
  out_.close();
  return !out_.fail();
}

std::string trace_line(const TraceRecord &record) {
  nlohmann::ordered_json line = {{"pid", record.pid},
                         {"service", service_name(record.service)},
                         {"number", record.service},
                         {"args", record.args}};
  if (record.answered)
    line["answer"] = record.answer;
  else
    line["answer"] = nullptr;
  if (record.service == SYS_WRITE) line["bytes"] = record.bytes;
  return line.dump();
}

std::string summary_line(const RunResult &result) {
  const std::map<std::string, std::size_t> counts = summary_counts(result.counts);
  std::string endings;
  if (counts.size() == 1 && counts.begin()->first == "exited 0") {
    endings = "all exited 0";
  } else {
    for (const auto &[how, count] : counts) endings += (endings.empty() ? "" : ", ") + std::to_string(count) + " " + how;
  }
  std::string root = "no root";
  if (result.counts.started > 0) {
    const ProcessRecord &first = result.root;
    root = first.ending == Ending::exit ? "root exited " + std::to_string(first.status)
                                        : "root " + ended_as(first.ending, first.status);
    if (first.ending == Ending::fault) root += " (" + first.fault + ")";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
  return "vorlan: " + std::to_string(result.counts.started) + " processes; " + endings + "; " + root + "; " +
         seconds;
}

}  // namespace vorlan
