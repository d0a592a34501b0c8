#include <user/syscall.h>
#include <debug.h>
#include <syscall-nr.h>

/* Each macro lays the arguments on the stack last first, the service number
   below them, raises the kernel call trap and takes the frame off again.
   The kernel keeps ebx, esi, edi, ebp and esp; eax carries the answer, and
   ecx and edx are the caller's to lose, as for any called routine.

   Each trap's address also goes into the section .vorlan.call_sites, which
   is not loaded: the host may turn the trap and the addl after it into a
   call that does the same without a fault.  Those five bytes lie inside one
   asm statement, so no code jumps between them. */

#define CALL(PUSHES, FRAME_BYTES)                                       \
  PUSHES "1: int $0x30; addl $" #FRAME_BYTES ", %%esp\n\t"             \
  ".pushsection .vorlan.call_sites, \"\", @progbits\n\t"               \
  ".long 1b\n\t"                                                        \
  ".popsection"

#define syscall0(NUMBER)                                                \
  ({                                                                    \
    int retval;                                                         \
    asm volatile (CALL ("pushl %[number]; ", 4)                         \
                  : "=a" (retval)                                       \
                  : [number] "i" (NUMBER)                               \
                  : "ecx", "edx", "memory", "cc");                      \
    retval;                                                             \
  })

#define syscall1(NUMBER, ARG0)                                          \
  ({                                                                    \
    int retval;                                                         \
    asm volatile (CALL ("pushl %[arg0]; pushl %[number]; ", 8)          \
                  : "=a" (retval)                                       \
                  : [number] "i" (NUMBER),                              \
                    [arg0] "r" (ARG0)                                   \
                  : "ecx", "edx", "memory", "cc");                      \
    retval;                                                             \
  })

#define syscall2(NUMBER, ARG0, ARG1)                                    \
  ({                                                                    \
    int retval;                                                         \
    asm volatile (CALL ("pushl %[arg1]; pushl %[arg0]; "                \
                        "pushl %[number]; ", 12)                        \
                  : "=a" (retval)                                       \
                  : [number] "i" (NUMBER),                              \
                    [arg0] "r" (ARG0),                                  \
                    [arg1] "r" (ARG1)                                   \
                  : "ecx", "edx", "memory", "cc");                      \
    retval;                                                             \
  })

#define syscall3(NUMBER, ARG0, ARG1, ARG2)                              \
  ({                                                                    \
    int retval;                                                         \
    asm volatile (CALL ("pushl %[arg2]; pushl %[arg1]; pushl %[arg0]; " \
                        "pushl %[number]; ", 16)                        \
                  : "=a" (retval)                                       \
                  : [number] "i" (NUMBER),                              \
                    [arg0] "r" (ARG0),                                  \
                    [arg1] "r" (ARG1),                                  \
                    [arg2] "r" (ARG2)                                   \
                  : "ecx", "edx", "memory", "cc");                      \
    retval;                                                             \
  })

extern "C" {

void
halt (void)
{
  syscall0 (SYS_HALT);
  NOT_REACHED ();
}

void
exit (int status)
{
  syscall1 (SYS_EXIT, status);
  NOT_REACHED ();
}

pid_t
exec (const char *file)
{
  return (pid_t) syscall1 (SYS_EXEC, file);
}

int
wait (pid_t pid)
{
  return syscall1 (SYS_WAIT, pid);
}

bool
create (const char *file, unsigned initial_size)
{
  return syscall2 (SYS_CREATE, file, initial_size) != 0;
}

bool
remove (const char *file)
{
  return syscall1 (SYS_REMOVE, file) != 0;
}

int
open (const char *file)
{
  return syscall1 (SYS_OPEN, file);
}

int
filesize (int fd)
{
  return syscall1 (SYS_FILESIZE, fd);
}

int
read (int fd, void *buffer, unsigned size)
{
  return syscall3 (SYS_READ, fd, buffer, size);
}

int
write (int fd, const void *buffer, unsigned size)
{
  return syscall3 (SYS_WRITE, fd, buffer, size);
}

void
seek (int fd, unsigned position)
{
  syscall2 (SYS_SEEK, fd, position);
}

unsigned
tell (int fd)
{
  return (unsigned) syscall1 (SYS_TELL, fd);
}

void
close (int fd)
{
  syscall1 (SYS_CLOSE, fd);
}

mapid_t
mmap (int fd, void *addr)
{
  return (mapid_t) syscall2 (SYS_MMAP, fd, addr);
}

void
munmap (mapid_t mapid)
{
  syscall1 (SYS_MUNMAP, mapid);
}

bool
chdir (const char *dir)
{
  return syscall1 (SYS_CHDIR, dir) != 0;
}

bool
mkdir (const char *dir)
{
  return syscall1 (SYS_MKDIR, dir) != 0;
}

bool
readdir (int fd, char *name)
{
  return syscall2 (SYS_READDIR, fd, name) != 0;
}

bool
isdir (int fd)
{
  return syscall1 (SYS_ISDIR, fd) != 0;
}

int
inumber (int fd)
{
  return syscall1 (SYS_INUMBER, fd);
}

}
