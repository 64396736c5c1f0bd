/* Faults a run cannot provoke by itself, for whole-run tests: loaded into the program with
   LD_PRELOAD, it makes one chosen allocation or flush fail, ends the process by exit() after a
   chosen file is created, as a library would that gives up in the middle of a run, or sends the
   process SIGTERM as a chosen file is renamed.

   KRAMOL_FAIL_ALLOCATION=k       the k-th allocation of kLargeAllocation bytes or more returns
                                  NULL with ENOMEM (0: none fails);
   KRAMOL_ALLOCATION_COUNT=file   receives the number of such allocations made so far;
   KRAMOL_EXIT_AFTER_CREATING=s   exit(0) right after a file whose name contains s is created;
   KRAMOL_FLUSHED_FILE=s          the flushes (fflush) of a stream on a file whose name ends in s
                                  are counted:
   KRAMOL_FLUSH_COUNT=file        receives the number of them made so far;
   KRAMOL_FAIL_FLUSH=k            the k-th of them fails with ENOSPC and writes nothing, as on a
                                  full disk (0: none fails);
   KRAMOL_TERM_IN_RENAME=s        SIGTERM is raised as a file whose name contains s is renamed
                                  (rename or renameat2), just before it is;
   KRAMOL_END_FAULT=exit|allocation  at the end of the run (from its first fdatasync on) each
                                  fdatasync, rename, renameat2, unlink and allocation of any size
                                  is a step: at step k (KRAMOL_END_STEP=k) the process calls
                                  exit(1) just before it, or, when the step is an allocation,
                                  the allocation returns NULL with ENOMEM;
   KRAMOL_END_STEPS=file          receives the number of steps of the end made so far;
   KRAMOL_NO_EXCHANGE=1           renameat2 refuses RENAME_EXCHANGE with EINVAL, as a file system
                                  that cannot exchange two names does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

/* Smaller allocations are left alone: the program's own small objects and the C library's. */
static const size_t kLargeAllocation = 1024;

static long allocation_to_fail = -1; /* -1 until the environment has been read */
static long large_allocations = 0;

/* Writes the count to the file named by `variable` with system calls alone: no allocation may
   happen here. */
static void record_count(const char *variable, long count) {
  const char *file = getenv(variable);
  if (file == NULL) return;
  char text[32];
  const int length = snprintf(text, sizeof text, "%ld\n", count);
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, (size_t)length) != length) {
    /* The count is read by the test, which fails on a short file. */
  }
  close(fd);
}

/* The end of the run: counted from its first fdatasync. */
static int end_begun = 0;
static long end_steps = 0;
static __thread int in_end_step = 0; /* the counting itself allocates nothing, but guard anyway */

enum StepKind { kSystemCall, kAllocation };

/* Counts a step of the end of the run; true when an allocation is the one to fail. Calls exit(1)
   instead at the chosen step when the fault is exit. */
static int end_step(enum StepKind kind) {
  if (!__atomic_load_n(&end_begun, __ATOMIC_SEQ_CST) || in_end_step) return 0;
  in_end_step = 1;
  const long n = __atomic_add_fetch(&end_steps, 1, __ATOMIC_SEQ_CST);
  record_count("KRAMOL_END_STEPS", n);
  const char *fault = getenv("KRAMOL_END_FAULT");
  const char *k = getenv("KRAMOL_END_STEP");
  int fail = 0;
  if (fault != NULL && k != NULL && strtol(k, NULL, 10) == n) {
    if (strcmp(fault, "exit") == 0) {
      __atomic_store_n(&end_begun, 0, __ATOMIC_SEQ_CST); /* the steps of exit() itself are not counted */
      exit(1);
    }
    fail = strcmp(fault, "allocation") == 0 && kind == kAllocation;
  }
  in_end_step = 0;
  if (fail) errno = ENOMEM;
  return fail;
}

/* True when this allocation of `size` bytes is the one to fail. */
static int fails(size_t size) {
  if (end_step(kAllocation)) return 1;
  if (size < kLargeAllocation) return 0;
  if (allocation_to_fail < 0) {
    const char *k = getenv("KRAMOL_FAIL_ALLOCATION");
    allocation_to_fail = k != NULL ? strtol(k, NULL, 10) : 0;
  }
  const long n = __atomic_add_fetch(&large_allocations, 1, __ATOMIC_SEQ_CST);
  record_count("KRAMOL_ALLOCATION_COUNT", n);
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

/* True when the stream is on a file whose name ends in the KRAMOL_FLUSHED_FILE text. */
static int counted_stream(FILE *stream) {
  const char *suffix = getenv("KRAMOL_FLUSHED_FILE");
  if (suffix == NULL || *suffix == '\0' || stream == NULL) return 0;
  char link[64], name[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length < 0) return 0;
  name[length] = '\0';
  const size_t n = strlen(suffix);
  return (size_t)length >= n && strcmp(name + length - n, suffix) == 0;
}

static long flushes = 0;

int fflush(FILE *stream) {
  typedef int (*FlushFunction)(FILE *);
  const FlushFunction real = (FlushFunction)dlsym(RTLD_NEXT, "fflush");
  if (counted_stream(stream)) {
    const long n = ++flushes;
    record_count("KRAMOL_FLUSH_COUNT", n);
    const char *k = getenv("KRAMOL_FAIL_FLUSH");
    if (k != NULL && strtol(k, NULL, 10) == n) {
      errno = ENOSPC;
      return EOF;
    }
  }
  return real(stream);
}

static void term_before_renaming(const char *path) {
  const char *part = getenv("KRAMOL_TERM_IN_RENAME");
  if (part != NULL && *part != '\0' && path != NULL && strstr(path, part) != NULL) raise(SIGTERM);
}

int fdatasync(int fd) {
  typedef int (*SyncFunction)(int);
  const SyncFunction real = (SyncFunction)dlsym(RTLD_NEXT, "fdatasync");
  __atomic_store_n(&end_begun, 1, __ATOMIC_SEQ_CST);
  end_step(kSystemCall);
  return real(fd);
}

int unlink(const char *path) {
  typedef int (*UnlinkFunction)(const char *);
  const UnlinkFunction real = (UnlinkFunction)dlsym(RTLD_NEXT, "unlink");
  end_step(kSystemCall);
  return real(path);
}

int rename(const char *from, const char *to) {
  typedef int (*RenameFunction)(const char *, const char *);
  const RenameFunction real = (RenameFunction)dlsym(RTLD_NEXT, "rename");
  end_step(kSystemCall);
  term_before_renaming(from);
  return real(from, to);
}

int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned int flags) {
  typedef int (*RenameFunction)(int, const char *, int, const char *, unsigned int);
  const RenameFunction real = (RenameFunction)dlsym(RTLD_NEXT, "renameat2");
  end_step(kSystemCall);
  const char *no_exchange = getenv("KRAMOL_NO_EXCHANGE");
  if ((flags & RENAME_EXCHANGE) != 0 && no_exchange != NULL && strcmp(no_exchange, "1") == 0) {
    errno = EINVAL;
    return -1;
  }
  term_before_renaming(from);
  return real(from_folder, from, to_folder, to, flags);
}
