// Running the test programs of build/bin under the host, in-process.
#pragma once

#include <run.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorlan::testing {

inline std::string bin_dir() { return VORLAN_BIN_DIR; }

// Options for running build/bin/NAME with ARGS, console captured, trace kept.
inline Options program(const std::string &name, std::vector<std::string> args = {}) {
  Options options;
  options.program = bin_dir() + "/" + name;
  options.args = std::move(args);
  options.keep_trace = true;
  options.timeout = 60;
  return options;
}

// Every byte of the file at PATH ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root's record: the first one, since the root has pid 1.
inline const ProcessRecord &root(const RunResult &result) { return result.processes.at(0); }

}  // namespace vorlan::testing
