#include "line_out.h"
#include <syscall-nr.h>

/* host_rewrite MODE: what becomes of kernel call sites when the program is
   loaded, and calls whose push would fault.
   - "sites": prints, for the library's write and for two calls of this
     program's own, "trap" while the site still holds int $0x30, "call"
     once it is a call (e8) into the loader, "other" otherwise.  The own
     ones are both listed as call sites; only the first is laid down as the
     library lays a call down, the decoy has a movl before its trap.
   - "registers": a listed call made with known values in the registers a
     call keeps (ebx, esi, edi, ebp) and the direction flag set; prints the
     bits that changed, 0 when none did.
   - "page_bottom": a write of "from the page's bottom\n" with esp 16 bytes
     above the start of the writable segment: its frame fits, but a call's
     push would go below, where nothing is writable.  Then "answer N". */

/* The program's only bss, which the linker puts first in its writable
   segment (the host's test checks that it lies at the segment's start). */
static struct
{
  char bottom[4092];
  unsigned saved_esp;
} page __attribute__ ((aligned (4096)));

#define LISTED(LABEL)                                                   \
  ".pushsection .vorlan.call_sites, \"\", @progbits\n\t"                \
  ".long " LABEL "\n\t"                                                 \
  ".popsection\n\t"

/* write (1, TEXT, LENGTH) with its frame at the bottom of the page. */
static int __attribute__ ((noinline))
write_at_page_bottom (const char *text, unsigned length)
{
  int answer;
  asm volatile ("movl %%esp, %[saved]\n\t"
                "movl %[top], %%esp\n\t"
                "pushl %[length]; pushl %[text]; pushl %[fd]; pushl %[number]\n"
                "own_site: int $0x30; addl $16, %%esp\n\t"
                LISTED ("own_site")
                "movl %[saved], %%esp"
                : "=a" (answer), [saved] "+m" (page.saved_esp)
                : [number] "i" (SYS_WRITE), [top] "r" (page.bottom + 16),
                  [fd] "r" (1), [text] "r" (text), [length] "r" (length)
                : "ecx", "edx", "memory", "cc");
  return answer;
}

/* A listed trap that is not the library's call: the host leaves it be. */
static int __attribute__ ((noinline))
decoy_tell (void)
{
  int answer;
  asm volatile ("pushl %[fd]; movl $0, %%ecx; pushl %[number]\n"
                "decoy_site: int $0x30; addl $8, %%esp\n\t"
                LISTED ("decoy_site")
                : "=a" (answer)
                : [number] "i" (SYS_TELL), [fd] "r" (-1)
                : "ecx", "edx", "memory", "cc");
  return answer;
}

static uint32_t __attribute__ ((noinline))
registers_changed_by_call (void)
{
  uint32_t changed;
  asm volatile ("pushl %%ebp\n\t"
                "movl $0x11111111, %%ebx\n\t"
                "movl $0x22222222, %%esi\n\t"
                "movl $0x33333333, %%edi\n\t"
                "movl $0x44444444, %%ebp\n\t"
                "movl $-1, %%eax\n\t"
                "std\n\t"
                "pushl %%eax; pushl %[number]\n"
                "registers_site: int $0x30; addl $8, %%esp\n\t"
                LISTED ("registers_site")
                "pushfl\n\t"
                "cld\n\t"
                "popl %%eax\n\t"
                "andl $0x400, %%eax\n\t"
                "xorl $0x400, %%eax\n\t"
                "xorl $0x11111111, %%ebx\n\t"
                "orl %%ebx, %%eax\n\t"
                "xorl $0x22222222, %%esi\n\t"
                "orl %%esi, %%eax\n\t"
                "xorl $0x33333333, %%edi\n\t"
                "orl %%edi, %%eax\n\t"
                "xorl $0x44444444, %%ebp\n\t"
                "orl %%ebp, %%eax\n\t"
                "popl %%ebp"
                : "=a" (changed)
                : [number] "i" (SYS_TELL)
                : "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
  return changed;
}

extern "C" const unsigned char own_site[], decoy_site[];

/* Finds the first kernel call in the SIZE bytes from CODE. */
static const char *
site_kind (const unsigned char *code, unsigned size)
{
  for (unsigned i = 0; i + 5 <= size; i++)
    {
      if (code[i] == 0xcd && code[i + 1] == 0x30)
        return "trap";
      if (code[i] == 0xe8)
        {
          uint32_t displacement = code[i + 1] | code[i + 2] << 8
                                  | code[i + 3] << 16
                                  | (uint32_t) code[i + 4] << 24;
          uint32_t target = (uint32_t) (uintptr_t) (code + i + 5) + displacement;
          if (target >= 0xe0000000u)
            return "call";
        }
    }
  return "other";
}

static void
print_kind (const char *what, const char *kind)
{
  struct line_out line;
  line_begin (&line);
  line_str (&line, what);
  line_char (&line, ' ');
  line_str (&line, kind);
  line_end (&line);
}

int
main (int argc, char *argv[])
{
  const char *mode = argc > 1 ? argv[1] : "";
  if (words_equal (mode, "sites"))
    {
      print_kind ("write", site_kind ((const unsigned char *) &write, 64));
      print_kind ("own", site_kind (own_site, 5));
      print_kind ("decoy", site_kind (decoy_site, 5));
      struct line_out line;
      line_begin (&line);
      line_str (&line, "decoy answer ");
      line_int (&line, decoy_tell ());
      line_end (&line);
      return 0;
    }
  if (words_equal (mode, "registers"))
    {
      struct line_out line;
      line_begin (&line);
      line_str (&line, "registers changed ");
      line_hex (&line, registers_changed_by_call ());
      line_end (&line);
      return 0;
    }
  if (words_equal (mode, "page_bottom"))
    {
      static const char text[] = "from the page's bottom\n";
      int answer = write_at_page_bottom (text, sizeof text - 1);
      struct line_out line;
      line_begin (&line);
      line_str (&line, "answer ");
      line_int (&line, answer);
      line_str (&line, " at ");
      line_hex (&line, (uint32_t) (uintptr_t) page.bottom);
      line_end (&line);
      return 0;
    }
  return 2;
}
