/* Faults a run cannot provoke by itself, for whole-run tests: loaded into the program with
   LD_PRELOAD, it makes one chosen allocation fail or ends the process by exit() after a chosen
   file is created, as a library would that gives up in the middle of a run.

   KRAMOL_FAIL_ALLOCATION=k       the k-th allocation of kLargeAllocation bytes or more returns
                                  NULL with ENOMEM (0: none fails);
   KRAMOL_ALLOCATION_COUNT=file   receives the number of such allocations made so far;
   KRAMOL_EXIT_AFTER_CREATING=s   exit(0) right after a file whose name contains s is created. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

/* Smaller allocations are left alone: the program's own small objects and the C library's. */
static const size_t kLargeAllocation = 1024;

static long allocation_to_fail = -1; /* -1 until the environment has been read */
static long large_allocations = 0;

/* Writes the count with system calls alone: no allocation may happen here. */
static void record_count(long count) {
  const char *file = getenv("KRAMOL_ALLOCATION_COUNT");
  if (file == NULL) return;
  char text[32];
  const int length = snprintf(text, sizeof text, "%ld\n", count);
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, (size_t)length) != length) {
    /* The count is read by the test, which fails on a short file. */
  }
  close(fd);
}

/* True when this allocation of `size` bytes is the one to fail. */
static int fails(size_t size) {
  if (size < kLargeAllocation) return 0;
  if (allocation_to_fail < 0) {
    const char *k = getenv("KRAMOL_FAIL_ALLOCATION");
    allocation_to_fail = k != NULL ? strtol(k, NULL, 10) : 0;
  }
  const long n = __atomic_add_fetch(&large_allocations, 1, __ATOMIC_SEQ_CST);
  record_count(n);
  if (n != allocation_to_fail) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) { return fails(size) ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) {
  /* A product that overflows is the C library's to refuse. */
  if (size != 0 && count > (size_t)-1 / size) return __libc_calloc(count, size);
  return fails(count * size) ? NULL : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) { return fails(size) ? NULL : __libc_realloc(block, size); }

void *memalign(size_t alignment, size_t size) { return fails(size) ? NULL : __libc_memalign(alignment, size); }

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **block, size_t alignment, size_t size) {
  if (fails(size)) return ENOMEM;
  void *p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *block = p;
  return 0;
}

static int ends_process_after(const char *path, int flags) {
  const char *part = getenv("KRAMOL_EXIT_AFTER_CREATING");
  return part != NULL && *part != '\0' && path != NULL && (flags & O_CREAT) != 0 && strstr(path, part) != NULL;
}

typedef int (*OpenFunction)(const char *, int, ...);

static int open_then_maybe_exit(const char *name, const char *path, int flags, va_list arguments) {
  const OpenFunction real = (OpenFunction)dlsym(RTLD_NEXT, name);
  const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t)va_arg(arguments, int) : 0;
  const int fd = real(path, flags, mode);
  /* Status 0: the program must make a failure of it itself. */
  if (fd >= 0 && ends_process_after(path, flags)) exit(0);
  return fd;
}

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_then_maybe_exit("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = open_then_maybe_exit("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}
