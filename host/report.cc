#include "report.h"

#include <lib/syscall-nr.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace vorlan {
namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

nlohmann::ordered_json process_json(const ProcessRecord &p) {
  nlohmann::ordered_json ending = {{"kind", ending_name(p.ending)}};
  if (p.ending == Ending::fault) {
    ending["fault"] = p.fault;
    ending["address"] = hex(p.fault_address);
  }
  if (p.ending == Ending::interrupted) ending["signal"] = p.fault;
  return {{"pid", p.pid},       {"parent", p.parent}, {"command_line", p.command_line},
          {"status", p.status}, {"ending", ending},   {"start", p.start},
          {"end", p.end}};
}

// How one process ended, in the words of the summary.
std::string ended_as(const ProcessRecord &p) {
  switch (p.ending) {
    case Ending::exit:
      return p.status == 0 ? "exited 0" : "exited non-zero";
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

std::string signal_name(const RunResult &result) {
  return std::string("SIG") + sigabbrev_np(result.interrupted_by);
}

}  // namespace

nlohmann::ordered_json report_json(const RunResult &result) {
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  std::map<std::string, int> endings;
  for (const ProcessRecord &p : result.processes) {
    processes.push_back(process_json(p));
    endings[ending_name(p.ending)]++;
  }
  nlohmann::ordered_json totals = {{"processes", result.processes.size()},
                           {"endings", endings},
                           {"exit_code", result.exit_code},
                           {"halted", result.halted},
                           {"timed_out", result.timed_out},
                           {"interrupted_by", result.interrupted_by != 0 ? nlohmann::ordered_json(signal_name(result))
                                                                         : nlohmann::ordered_json()},
                           {"seconds", result.seconds}};
  return {{"processes", processes}, {"totals", totals}};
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
  std::map<std::string, int> counts;
  for (const ProcessRecord &p : result.processes) counts[ended_as(p)]++;
  std::string endings;
  if (counts.size() == 1 && counts.begin()->first == "exited 0") {
    endings = "all exited 0";
  } else {
    for (const auto &[how, count] : counts) endings += (endings.empty() ? "" : ", ") + std::to_string(count) + " " + how;
  }
  std::string root = "no root";
  if (!result.processes.empty()) {
    const ProcessRecord &first = result.processes.front();
    root = first.ending == Ending::exit ? "root exited " + std::to_string(first.status)
                                        : "root " + ended_as(first);
    if (first.ending == Ending::fault || first.ending == Ending::interrupted) root += " (" + first.fault + ")";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
  return "vorlan: " + std::to_string(result.processes.size()) + " processes; " + endings + "; " + root + "; " +
         seconds;
}

}  // namespace vorlan
