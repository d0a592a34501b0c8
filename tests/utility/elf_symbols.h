// The routines of a program image, from its ELF symbol table (libelf), for
// telling which routine a return address lies in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::testing {

struct FunctionSymbol {
  std::string name;
  std::uint64_t start = 0, size = 0;
};

// Every function symbol of the ELF file at PATH; throws std::runtime_error
// when it cannot be read.
std::vector<FunctionSymbol> function_symbols(const std::string &path);

// The name of the function whose bytes hold ADDRESS, or "" when none does.
std::string function_at(const std::vector<FunctionSymbol> &symbols, std::uint64_t address);

}  // namespace vorlan::testing
