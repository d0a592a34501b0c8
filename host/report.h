// What a run leaves for people: the JSON report, the trace lines and the
// summary line.
#pragma once

#include "run.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vorlan {

// Every process (pid, parent, command line, status, how it ended, times)
// and the totals.  A command line or fault text that is not UTF-8 is shown
// with U+FFFD and kept exactly, as hexadecimal, in KEY_hex beside it.
nlohmann::ordered_json report_json(const RunResult &result);

// The report as the file holds it, indented, with its final newline.
std::string report_text(const RunResult &result);

// One kernel call as one line of JSON, without the newline.
std::string trace_line(const TraceRecord &record);

// BYTES as UTF-8: U+FFFD in place of each sequence that is not.
std::string utf8_text(const std::string &bytes);

// "vorlan: 16 processes; all exited 0; root exited 0; 0.02 s"
std::string summary_line(const RunResult &result);

}  // namespace vorlan
