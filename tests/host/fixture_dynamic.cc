// An i386 program linked against a shared library: the host must refuse it
// for its interpreter or its dynamic section before any of it runs.
extern "C" [[noreturn]] void
_start (void)
{
  for (;;)
    asm volatile ("" ::: "memory");
}
