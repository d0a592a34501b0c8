// The options of a run, shared by vorlan and treespawner-judge: each one's
// name, help, value type and the field of vorlan::Options where it lands.
#pragma once

#include "command_values.h"
#include "run.h"

#include <cxxopts.hpp>

namespace vorlan::command {

enum class Command { vorlan, judge };

// The help's heading of the options that make the kernel misbehave.
inline constexpr const char *test_facilities = "Test facilities (make the kernel misbehave)";

// Adds the run's options that COMMAND takes to PARSER.  As the parser reads
// them their values land in OPTIONS, which must outlive the parse.
void add_run_options(cxxopts::Options &parser, Options &options, Command command);

// PARSER's reading of ARGV; every refusal is a UsageError.
cxxopts::ParseResult parse(cxxopts::Options &parser, int argc, const char *const *argv);

// Where a command's own words end: after "--", or at the first word that is
// neither an option of PARSER nor an option's value, so that the words of
// the program it runs may look like options.
int end_of_options(const cxxopts::Options &parser, int argc, const char *const *argv);

}  // namespace vorlan::command
