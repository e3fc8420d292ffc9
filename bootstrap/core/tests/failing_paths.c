/* Test equipment, preloaded (LD_PRELOAD) into a program under test: makes
 * the looks at (stat, lstat, fstatat, statx), the opens of (open, openat) or
 * the reads from (read, pread, readv, preadv and their 64-bit and fortified
 * forms) chosen paths fail with a chosen error number, as a network file
 * system that lost its server does. Every other call goes through untouched.
 * Child processes inherit the settings with the environment.
 *
 *   ORVANT_FAIL_PATHS    fnmatch(3) patterns separated by ':', matched
 *                        against the absolute path ("*" also matches "/")
 *   ORVANT_FAIL_ERRNO    the error number, in decimal
 *   ORVANT_FAIL_CALLS    "look", "open" or "read" for only those calls; looks
 *                        and opens (not reads) when unset
 *   ORVANT_FAIL_AFTER    how many matching calls go through before the first
 *                        fails (0 when unset), counted in each process, as a
 *                        server lost midway
 *   ORVANT_FAIL_PROGRAM  when set, calls fail only in the processes whose
 *                        program has this name (such as one child of the
 *                        program under test)
 *
 * A path given relative to a folder descriptor (the *at calls) is made
 * absolute through /proc/self/fd before it is matched; a read matches by the
 * path /proc/self/fd gives for its descriptor, which is the path the file
 * was opened by when no symbolic link was on the way. In a sanitized program
 * the sanitizer's runtime must come first in LD_PRELOAD.
 *
 * Thread: any thread; the settings are read from the environment on each call. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* The fortified opens, which the headers declare only for fortified callers. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
/* The fortified reads. */
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size);
ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size);
ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t size);

enum call_kind { LOOK, OPEN, READ };

/* The names ORVANT_FAIL_CALLS gives the kinds. */
static const char* const kind_names[] = {"look", "open", "read"};

/* `path` as an absolute path into `out`; 0 when it cannot be made one. */
static int absolute_path(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) return 0;
  if (path[0] == '/') return snprintf(out, size, "%s", path) < (int)size;
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t length = readlink(link, base, sizeof base - 1);
    if (length < 0) return 0;
    base[length] = '\0';
  }
  if (path[0] == '\0') return snprintf(out, size, "%s", base) < (int)size;
  return snprintf(out, size, "%s/%s", base, path) < (int)size;
}

/* Whether this call is to fail; sets errno when it is. */
static int should_fail(enum call_kind kind, int dirfd, const char* path) {
  const char* patterns = getenv("ORVANT_FAIL_PATHS");
  const char* number = getenv("ORVANT_FAIL_ERRNO");
  if (patterns == NULL || patterns[0] == '\0' || number == NULL) return 0;
  const char* calls = getenv("ORVANT_FAIL_CALLS");
  if (calls != NULL && calls[0] != '\0' ? strcmp(calls, kind_names[kind]) != 0 : kind == READ) return 0;
  const char* program = getenv("ORVANT_FAIL_PROGRAM");
  if (program != NULL && program[0] != '\0' && strcmp(program, program_invocation_short_name) != 0) return 0;
  char absolute[PATH_MAX];
  if (!absolute_path(dirfd, path, absolute, sizeof absolute)) return 0;
  char pattern[PATH_MAX];
  for (const char* start = patterns; *start != '\0';) {
    const char* end = strchr(start, ':');
    const size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
    if (length > 0 && length < sizeof pattern) {
      memcpy(pattern, start, length);
      pattern[length] = '\0';
      if (fnmatch(pattern, absolute, 0) == 0) {
        static int matched = 0;
        const char* after = getenv("ORVANT_FAIL_AFTER");
        if (after != NULL && __atomic_fetch_add(&matched, 1, __ATOMIC_SEQ_CST) < atoi(after)) return 0;
        errno = atoi(number);
        return 1;
      }
    }
    if (end == NULL) break;
    start = end + 1;
  }
  return 0;
}

/* The next definition of `name` after this library's. */
static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(name)                          \
  static __typeof__(&name) real_##name = NULL; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next(#name)

/* open's mode argument is there only when the flags create a file. */
#define MODE_OF(flags, mode)                                              \
  do {                                                                    \
    if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) { \
      va_list arguments;                                                  \
      va_start(arguments, flags);                                         \
      mode = va_arg(arguments, mode_t);                                   \
      va_end(arguments);                                                  \
    }                                                                     \
  } while (0)

int stat(const char* path, struct stat* buffer) {
  REAL(stat);
  if (should_fail(LOOK, AT_FDCWD, path)) return -1;
  return real_stat(path, buffer);
}

int stat64(const char* path, struct stat64* buffer) {
  REAL(stat64);
  if (should_fail(LOOK, AT_FDCWD, path)) return -1;
  return real_stat64(path, buffer);
}

int lstat(const char* path, struct stat* buffer) {
  REAL(lstat);
  if (should_fail(LOOK, AT_FDCWD, path)) return -1;
  return real_lstat(path, buffer);
}

int lstat64(const char* path, struct stat64* buffer) {
  REAL(lstat64);
  if (should_fail(LOOK, AT_FDCWD, path)) return -1;
  return real_lstat64(path, buffer);
}

int fstatat(int dirfd, const char* path, struct stat* buffer, int flags) {
  REAL(fstatat);
  if (should_fail(LOOK, dirfd, path)) return -1;
  return real_fstatat(dirfd, path, buffer, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* buffer, int flags) {
  REAL(fstatat64);
  if (should_fail(LOOK, dirfd, path)) return -1;
  return real_fstatat64(dirfd, path, buffer, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  REAL(statx);
  if (should_fail(LOOK, dirfd, path)) return -1;
  return real_statx(dirfd, path, flags, mask, buffer);
}

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (should_fail(OPEN, AT_FDCWD, path)) return -1;
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (should_fail(OPEN, AT_FDCWD, path)) return -1;
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (should_fail(OPEN, dirfd, path)) return -1;
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (should_fail(OPEN, dirfd, path)) return -1;
  return real_openat64(dirfd, path, flags, mode);
}

/* What callers built with _FORTIFY_SOURCE call in place of open and openat. */
int __open_2(const char* path, int flags) {
  REAL(__open_2);
  if (should_fail(OPEN, AT_FDCWD, path)) return -1;
  return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags) {
  REAL(__open64_2);
  if (should_fail(OPEN, AT_FDCWD, path)) return -1;
  return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
  REAL(__openat_2);
  if (should_fail(OPEN, dirfd, path)) return -1;
  return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  REAL(__openat64_2);
  if (should_fail(OPEN, dirfd, path)) return -1;
  return real___openat64_2(dirfd, path, flags);
}

/* A read fails when the path its descriptor was opened by matches. */
static int should_fail_read(int fd) { return should_fail(READ, fd, ""); }

ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  if (should_fail_read(fd)) return -1;
  return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  REAL(pread);
  if (should_fail_read(fd)) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  REAL(pread64);
  if (should_fail_read(fd)) return -1;
  return real_pread64(fd, buffer, count, offset);
}

ssize_t readv(int fd, const struct iovec* vector, int count) {
  REAL(readv);
  if (should_fail_read(fd)) return -1;
  return real_readv(fd, vector, count);
}

ssize_t preadv(int fd, const struct iovec* vector, int count, off_t offset) {
  REAL(preadv);
  if (should_fail_read(fd)) return -1;
  return real_preadv(fd, vector, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* vector, int count, off64_t offset) {
  REAL(preadv64);
  if (should_fail_read(fd)) return -1;
  return real_preadv64(fd, vector, count, offset);
}

/* What callers built with _FORTIFY_SOURCE call in place of read and pread. */
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
  REAL(__read_chk);
  if (should_fail_read(fd)) return -1;
  return real___read_chk(fd, buffer, count, size);
}

ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size) {
  REAL(__pread_chk);
  if (should_fail_read(fd)) return -1;
  return real___pread_chk(fd, buffer, count, offset, size);
}

ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t size) {
  REAL(__pread64_chk);
  if (should_fail_read(fd)) return -1;
  return real___pread64_chk(fd, buffer, count, offset, size);
}
