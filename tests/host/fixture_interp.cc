// The interpreter that fixture_interp.ld puts in its own segment.
[[gnu::section(".interp"), gnu::used]] static const char interpreter[] = "/lib/ld-linux.so.2";

extern "C" [[noreturn]] void
_start (void)
{
  for (;;)
    asm volatile ("" ::: "memory");
}
