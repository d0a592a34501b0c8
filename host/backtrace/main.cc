// backtrace PROGRAM [ADDRESS...]: names the routine and the source line of
// each return address of a Vorlan call stack.  Without addresses it reads
// an abort report on standard input and takes the addresses of its
// "Call stack:" lines.
#include "call_stack.h"
#include "symbolizer.h"
#include "version.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorlan::backtrace::Location;
using vorlan::backtrace::Symbolizer;

constexpr const char *usage =
    "usage: backtrace PROGRAM [ADDRESS...]\n"
    "       backtrace --help | --version\n"
    "Names the routine and source line of each return address in PROGRAM.\n"
    "Without addresses, reads an abort report on standard input and takes\n"
    "those of its \"Call stack:\" line.\n";

std::string where(const Location &location) {
  if (location.file.empty()) return "";
  return " (" + location.file + ":" + std::to_string(location.line) + ")";
}

// A return address points just past its call, which may be the last
// instruction of the routine: the call itself is the byte before.
void print_frame(const Symbolizer &symbolizer, std::uint64_t address, const std::string &program) {
  std::vector<Location> locations = address > 0 ? symbolizer.locate(address - 1)
                                                : std::vector<Location>{};
  std::printf("0x%08" PRIx64 ": ", address);
  if (locations.empty()) {
    std::printf("?? (not in %s)\n", program.c_str());
    return;
  }
  std::printf("%s%s\n", locations[0].function.c_str(), where(locations[0]).c_str());
  for (std::size_t i = 1; i < locations.size(); i++)
    std::printf("            inlined into %s%s\n", locations[i].function.c_str(),
                where(locations[i]).c_str());
}

std::vector<std::vector<std::uint64_t>> addresses_from(int argc, char *argv[]) {
  if (argc > 2) {
    std::vector<std::uint64_t> addresses;
    for (int i = 2; i < argc; i++) {
      auto address = vorlan::backtrace::parse_address(argv[i]);
      if (!address)
        throw std::runtime_error(std::string("bad address '") + argv[i] +
                                 "': expected a hexadecimal number such as 0x8048abc");
      addresses.push_back(*address);
    }
    return {addresses};
  }
  std::string report(std::istreambuf_iterator<char>(std::cin), {});
  auto stacks = vorlan::backtrace::call_stacks_in(report);
  if (stacks.empty()) throw std::runtime_error("no \"Call stack:\" line on standard input");
  return stacks;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fputs(usage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::string(argv[1]) == "--version") {
    std::printf("%s\n", vorlan::version_line);
    return 0;
  }
  try {
    Symbolizer symbolizer(argv[1]);
    auto stacks = addresses_from(argc, argv);
    for (std::size_t i = 0; i < stacks.size(); i++) {
      if (i > 0) std::printf("\n");
      for (std::uint64_t address : stacks[i]) print_frame(symbolizer, address, argv[1]);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "backtrace: %s\n", error.what());
    return 1;
  }
  return 0;
}
