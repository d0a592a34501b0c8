// Running a host-side tool with a given standard input, and collecting its
// output and status.
#pragma once

#include <string>
#include <vector>

namespace vorlan::testing {

struct ToolResult {
  int status = -1;  // the exit status, or -1 when the tool did not exit
  std::string out, err;
};

// Runs PROGRAM with ARGS (no shell), with INPUT on its standard input.
ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    const std::string &input = "");

}  // namespace vorlan::testing
