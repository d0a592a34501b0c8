// What a run leaves for people: the JSON report, the trace lines and the
// summary line.
#pragma once

#include "run.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace vorlan {

// One process: pid, parent, command line, status, how it ended, times.  A
// command line or fault text that is not UTF-8 is shown with U+FFFD and kept
// exactly, as hexadecimal, in KEY_hex beside it.
nlohmann::ordered_json process_json(const ProcessRecord &record);

// The run's totals: processes, endings, exit code, peak memory, time.
nlohmann::ordered_json totals_json(const RunResult &result);

// Every process of RESULT.processes and the totals.
nlohmann::ordered_json report_json(const RunResult &result);

// The report as the file holds it, indented, with its final newline.
std::string report_text(const RunResult &result);

// The same report written while the run goes on: each process as its record
// becomes final (so in the order they ended), the totals at the end, so that
// no record waits in memory for the report.
//
// Made before the run: the worker threads that add to it write through the
// file descriptor that their file tables copied from the host's.
class ReportStream {
 public:
  // Creates (or empties) the file PATH.
  explicit ReportStream(const std::string &path);
  // Whether the file could be made.
  bool opened() const { return out_.is_open() && out_.good(); }
  void add(const ProcessRecord &record);
  // Writes the totals and closes the file; false when any of the report
  // could not be written.
  bool finish(const RunResult &result);

 private:
  std::ofstream out_;
  bool first_ = true;
};

// One kernel call as one line of JSON, without the newline.
std::string trace_line(const TraceRecord &record);

// BYTES as UTF-8: U+FFFD in place of each sequence that is not.
std::string utf8_text(const std::string &bytes);

// "vorlan: 16 processes; all exited 0; root exited 0; 0.02 s"
std::string summary_line(const RunResult &result);

}  // namespace vorlan
