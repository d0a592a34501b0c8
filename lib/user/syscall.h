#ifndef LIB_USER_SYSCALL_H
#define LIB_USER_SYSCALL_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/cdefs.h>

/* Process identifier, as exec answers it and wait takes it. */
typedef int pid_t;

/* Mapping identifier, as mmap answers it and munmap takes it. */
typedef int mapid_t;

__BEGIN_DECLS

__NORETURN void halt (void);
__NORETURN void exit (int status);
pid_t exec (const char *file);
int wait (pid_t pid);
bool create (const char *file, unsigned initial_size);
bool remove (const char *file);
int open (const char *file);
int filesize (int fd);
int read (int fd, void *buffer, unsigned size);
int write (int fd, const void *buffer, unsigned size);
void seek (int fd, unsigned position);
unsigned tell (int fd);
void close (int fd);
mapid_t mmap (int fd, void *addr);
void munmap (mapid_t mapid);
bool chdir (const char *dir);
bool mkdir (const char *dir);
bool readdir (int fd, char *name);
bool isdir (int fd);
int inumber (int fd);

__END_DECLS

#endif /* lib/user/syscall.h */
