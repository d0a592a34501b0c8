// A verdict as a person reads it: expected and seen side by side, then the
// differences, then one line that says good or bad.
#pragma once

#include "judge.h"

#include <ostream>

namespace vorlan::judge {

void print_verdict(std::ostream &out, const Verdict &verdict, std::size_t most_differences = 20);

}  // namespace vorlan::judge
