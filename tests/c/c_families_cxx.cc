// c_families built as C++: the same source, so the same bytes must come out.
#include "c_families.c"
