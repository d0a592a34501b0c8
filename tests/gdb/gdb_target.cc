#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <user/syscall.h>

#include <host/loader/layout.h>

/* gdb_target CASE: a program for gdb to drive, built without optimisation
   so that every argument and local lives where the debug information says.

     sum       prints the sum of add (i * i, i) for i below 5 and "shown N";
               exits with 3
     say       writes "said once\n" with one raw kernel call, at the label
               kernel_call_site, then prints "after"
     fault     stores through a null pointer in crash ()
     parent [CASE [ARG]]  starts "gdb_target CASE ARG" (sum by default) as pid 2,
               prints "parent goes on", waits for it and prints its status
     spin [N]  counts to N hundred million (4 by default: about a second),
               then exits with 5
     forged_ready   sends the loader's "about to enter" message itself,
               then prints "survived" */

int shown;  /* 0 unless gdb sets it */

extern "C" void kernel_call_site (void);

static int
add (int a, int b)
{
  int sum = a + b;
  return sum;
}

static int
square_sum (int count)
{
  int total = 0;
  for (int i = 0; i < count; i++)
    total += add (i * i, i);
  return total;
}

/* write (1, TEXT, LENGTH) as the library makes it, with a label on the trap. */
static int
raw_write (const char *text, unsigned length)
{
  int answer;
  asm volatile ("pushl %[length]; pushl %[text]; pushl $1; pushl %[number]\n"
                ".globl kernel_call_site\n"
                "kernel_call_site: int $0x30\n"
                "addl $16, %%esp"
                : "=a" (answer)
                : [number] "i" (9), [text] "r" (text), [length] "r" (length)
                : "ecx", "edx", "memory", "cc");
  return answer;
}

static void
crash (volatile int *where)
{
  *where = 1;
}

int
main (int argc, char *argv[])
{
  const char *mode = argc > 1 ? argv[1] : "sum";
  if (strcmp (mode, "sum") == 0)
    {
      int total = square_sum (5);
      printf ("total %d\n", total);
      printf ("shown %d\n", shown);
      return 3;
    }
  if (strcmp (mode, "say") == 0)
    {
      const char text[] = "said once\n";
      int written = raw_write (text, sizeof text - 1);
      printf ("after %d\n", written);
      return 0;
    }
  if (strcmp (mode, "fault") == 0)
    {
      crash ((volatile int *) 0);
      printf ("survived\n");
      return 0;
    }
  if (strcmp (mode, "parent") == 0)
    {
      char command[64];
      snprintf (command, sizeof command, "gdb_target %s %s", argc > 2 ? argv[2] : "sum", argc > 3 ? argv[3] : "");
      pid_t child = exec (command);
      printf ("parent goes on\n");
      printf ("child %d ended %d\n", child, wait (child));
      return 0;
    }
  if (strcmp (mode, "forged_ready") == 0)
    {
      asm volatile ("lcall %[code64], %[gate]"
                    :
                    : [code64] "i" (VORLAN_USER_CODE64), [gate] "i" (VORLAN_LOADER_NOTIFY_GATE),
                      "a" (VORLAN_NOTIFY_NR), "b" (VORLAN_NOTIFY_READY), "c" (0x8048000)
                    : "memory", "cc");
      printf ("survived\n");
      return 0;
    }
  if (strcmp (mode, "spin") == 0)
    {
      const unsigned hundreds = argc > 2 ? (unsigned) atoi (argv[2]) : 4;
      for (unsigned hundred = 0; hundred < hundreds; hundred++)
        {
          volatile unsigned count = 0;
          while (count < 100000000)
            count = count + 1;
        }
      return 5;
    }
  return 1;
}
