// What a run leaves for people: the JSON report, the trace lines and the
// summary line.
#pragma once

#include "run.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vorlan {

// Every process (pid, parent, command line, status, how it ended, times)
// and the totals.
nlohmann::ordered_json report_json(const RunResult &result);

// One kernel call as one line of JSON, without the newline.
std::string trace_line(const TraceRecord &record);

// "vorlan: 16 processes; all exited 0; root exited 0; 0.02 s"
std::string summary_line(const RunResult &result);

}  // namespace vorlan
