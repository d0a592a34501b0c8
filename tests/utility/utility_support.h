// Shared helpers of the utility library's host-side tests.
#pragma once

#include <harness.h>
#include <lib/syscall-nr.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlan::testing {

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line number in the source file RELATIVE (to the source tree) of the
// first line after the definition of FUNCTION that contains TEXT.  The
// sources put a routine's name at the start of its line, followed by " (".
inline int line_of(const std::string &relative, const std::string &function,
                   const std::string &text) {
  std::ifstream in(std::string(VORLAN_SOURCE_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("cannot read " + relative);
  bool inside = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    if (!inside)
      inside = line.starts_with(function + " (");
    else if (line.find(text) != std::string::npos)
      return number;
  }
  throw std::runtime_error("no '" + text + "' in " + function + " in " + relative);
}

// The first line of an assertion report, as debug_panic prints it.
inline std::string assertion_heading(const std::string &relative, const std::string &function,
                                     const std::string &condition) {
  int line = line_of(relative, function, "ASSERT (" + condition + ");");
  return "User process ABORT at ../" + relative + ":" + std::to_string(line) + " in " +
         function + "(): assertion `" + condition + "' failed.";
}

// Checks that RESULT is a run whose root ended by exit(STATUS), with exit
// as its last kernel call.
inline void expect_exit(const RunResult &result, int status) {
  ASSERT_FALSE(result.processes.empty()) << result.error;
  EXPECT_EQ(root(result).ending, Ending::exit) << root(result).fault;
  EXPECT_EQ(root(result).status, status);
  ASSERT_FALSE(result.trace.empty());
  EXPECT_EQ(result.trace.back().service, SYS_EXIT);
  EXPECT_EQ(result.trace.back().args, std::vector<std::uint32_t>{static_cast<std::uint32_t>(status)});
}

}  // namespace vorlan::testing
