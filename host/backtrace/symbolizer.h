// Routines and source lines of a program's addresses, from its symbols and
// its DWARF line and scope information (elfutils' libdwfl).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Dwfl;
struct Dwfl_Module;

namespace vorlan::backtrace {

struct Location {
  std::string function;  // "??" when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

class Symbolizer {
 public:
  // Throws std::runtime_error with a one-line reason when PROGRAM cannot be
  // read as an ELF file.
  explicit Symbolizer(const std::filesystem::path &program);
  ~Symbolizer();
  Symbolizer(const Symbolizer &) = delete;
  Symbolizer &operator=(const Symbolizer &) = delete;

  // Where the instruction at ADDRESS lies: the innermost routine first and,
  // when it was inlined, each routine it was inlined into after it, each
  // with the line of the call.  Empty when ADDRESS is in no routine.
  std::vector<Location> locate(std::uint64_t address) const;

 private:
  Dwfl *dwfl_ = nullptr;
  Dwfl_Module *module_ = nullptr;
};

}  // namespace vorlan::backtrace
