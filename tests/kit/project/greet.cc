// A C++ program that calls a C module of its own and the library.
#include <stdio.h>

#include "names.h"

namespace {

constexpr const char *greeting = "greet";

void greet(const char *name) { printf("%s: %s\n", greeting, name); }

}  // namespace

int main(int argc, char *argv[]) {
  for (int i = 1; i < argc; i++) greet(argv[i]);
  printf("%d names, longest %u\n", argc - 1,
         static_cast<unsigned>(longest_name(argv + 1, argc - 1)));
  return 0;
}
