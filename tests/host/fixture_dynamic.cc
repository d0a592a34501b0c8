// An i386 program linked against a shared library, with a dynamic section
// and no interpreter: the host must refuse it before any of it runs.
extern "C" [[noreturn]] void
_start (void)
{
  for (;;)
    asm volatile ("" ::: "memory");
}
