#ifndef LIB_SYSCALL_NR_H
#define LIB_SYSCALL_NR_H

/* The twenty kernel services: number, enumerator suffix, wrapper name and
   argument count.  The user library's wrappers and the host's dispatch table
   are both generated from this one list, so the two cannot drift apart. */
#define VORLAN_SERVICES(X)            \
  X (0, HALT, halt, 0)                \
  X (1, EXIT, exit, 1)                \
  X (2, EXEC, exec, 1)                \
  X (3, WAIT, wait, 1)                \
  X (4, CREATE, create, 2)            \
  X (5, REMOVE, remove, 1)            \
  X (6, OPEN, open, 1)                \
  X (7, FILESIZE, filesize, 1)        \
  X (8, READ, read, 3)                \
  X (9, WRITE, write, 3)              \
  X (10, SEEK, seek, 2)               \
  X (11, TELL, tell, 1)               \
  X (12, CLOSE, close, 1)             \
  X (13, MMAP, mmap, 2)               \
  X (14, MUNMAP, munmap, 1)           \
  X (15, CHDIR, chdir, 1)             \
  X (16, MKDIR, mkdir, 1)             \
  X (17, READDIR, readdir, 2)         \
  X (18, ISDIR, isdir, 1)             \
  X (19, INUMBER, inumber, 1)

enum
  {
#define VORLAN_SERVICE_ENUMERATOR(number, upper, lower, args) SYS_##upper = number,
    VORLAN_SERVICES (VORLAN_SERVICE_ENUMERATOR)
#undef VORLAN_SERVICE_ENUMERATOR
  };

#endif /* lib/syscall-nr.h */
