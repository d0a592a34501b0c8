// COUNT one-byte writes to standard output, each its own system call: the
// native side of the kernel-call benchmark.
#include "linux_i386.h"

LINUX_I386_ENTRY {
  const char *count_text = stack[0] > 1 ? reinterpret_cast<char **>(stack + 1)[1] : "0";
  unsigned count = 0;
  while (*count_text >= '0' && *count_text <= '9') count = count * 10 + static_cast<unsigned>(*count_text++ - '0');
  for (unsigned i = 0; i < count; ++i) linux_i386::write(1, "+", 1);
  linux_i386::exit(0);
}
