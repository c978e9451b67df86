// A library preloaded into a program under test (LD_PRELOAD) that counts the
// calls writing to or flushing one file, and stops the program at a chosen
// write: tests of a job that is interrupted in the middle of its disk writes.
// It is plain C without sanitizers, so that a sanitized program keeps its own
// runtime first in the preload list (testkit::WriteCounterEnv in testing/write_counter.h says how).
//
// Environment:
//   CORVANE_COUNT_FILE    the file watched, found again by device and inode
//                         whatever descriptor or path the program uses;
//   CORVANE_COUNT_LOG     optional: one line per watched call,
//                         "NAME SEQ OUT AT", NAME the call (pwrite, fsync, …),
//                         SEQ the number of the write (0 for a flush before
//                         the first), OUT how many bytes standard output
//                         holds at that moment (-1 when it is not a regular
//                         file) and AT the file offset a positioned write
//                         wrote at (-1 for other calls);
//   CORVANE_COUNT_SIGNAL  optional: a signal number raised at write number
//   CORVANE_COUNT_AT      AT (counting from 1), and at every later write
//   CORVANE_COUNT_ONWARD  when this is 1.
// A signal that ends the process at once (SIGKILL, SIGSTOP) is raised before
// the write, so that write never happens; any other is raised after the
// write returns, so the program's handler runs once that write is done, as
// it would when the signal arrived during the call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_watching;
static dev_t g_device;
static ino_t g_inode;
static int g_log = -1;
static int g_signal;
static uint64_t g_at;
static int g_onward;
static atomic_uint_fast64_t g_writes;

static uint64_t EnvNumber(const char* name) {
  const char* text = getenv(name);
  return text ? strtoull(text, NULL, 10) : 0;
}

__attribute__((constructor)) static void WriteCounterStart(void) {
  const char* file = getenv("CORVANE_COUNT_FILE");
  struct stat st;
  if (!file || stat(file, &st) != 0) return;
  g_device = st.st_dev;
  g_inode = st.st_ino;
  const char* log = getenv("CORVANE_COUNT_LOG");
  if (log) g_log = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  g_signal = (int)EnvNumber("CORVANE_COUNT_SIGNAL");
  g_at = EnvNumber("CORVANE_COUNT_AT");
  g_onward = EnvNumber("CORVANE_COUNT_ONWARD") == 1;
  g_watching = 1;
}

static int Watched(int fd) {
  if (!g_watching) return 0;
  const int saved = errno;
  struct stat st;
  const int same = fstat(fd, &st) == 0 && st.st_dev == g_device && st.st_ino == g_inode;
  errno = saved;
  return same;
}

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*PwritevFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev64Fn)(int, const struct iovec*, int, off64_t);
typedef ssize_t (*Pwritev2Fn)(int, const struct iovec*, int, off_t, int);
typedef int (*SyncFn)(int);

// The next function of that name after this library: the sanitizer's
// interceptor or the C library.
#define REAL(name, type) \
  static type real; \
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, name)

static void Log(const char* call, uint64_t seq, long long at) {
  if (g_log < 0) return;
  const int saved = errno;
  const off_t out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  struct stat st;
  const int regular = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  char line[128];
  const int n = snprintf(line, sizeof line, "%s %llu %lld %lld\n", call, (unsigned long long)seq,
                         regular ? (long long)out : -1LL, at);
  if (n > 0) {
    REAL("write", WriteFn);
    ssize_t put = real(g_log, line, (size_t)n);
    (void)put;
  }
  errno = saved;
}

static int Stops(uint64_t seq) { return g_signal > 0 && g_at > 0 && (seq == g_at || (g_onward && seq > g_at)); }

// Counts a write about to be made; kills the process first when that is the
// signal asked for at this write. Returns the write's number, 0 when the
// descriptor is not the watched file.
static uint64_t BeforeWrite(int fd) {
  if (!Watched(fd)) return 0;
  const uint64_t seq = atomic_fetch_add(&g_writes, 1) + 1;
  if (Stops(seq) && (g_signal == SIGKILL || g_signal == SIGSTOP)) raise(g_signal);
  return seq;
}

static void AfterWrite(const char* call, uint64_t seq, long long at) {
  if (seq == 0) return;
  Log(call, seq, at);
  if (Stops(seq)) raise(g_signal);
}

static void Flushed(const char* call, int fd) {
  if (Watched(fd)) Log(call, atomic_load(&g_writes), -1LL);
}

// A write call of the C library, counted when it goes to the watched file;
// AT is the offset it writes at (-1LL when the call takes none).
#define COUNTED_WRITE(name, label, type, params, args, at) \
  ssize_t name params { \
    REAL(#name, type); \
    const uint64_t seq = BeforeWrite(fd); \
    const ssize_t r = real args; \
    AfterWrite(label, seq, at); \
    return r; \
  }

COUNTED_WRITE(write, "write", WriteFn, (int fd, const void* buf, size_t count), (fd, buf, count), -1LL)
COUNTED_WRITE(writev, "writev", WritevFn, (int fd, const struct iovec* iov, int iovcnt), (fd, iov, iovcnt), -1LL)
COUNTED_WRITE(pwrite, "pwrite", PwriteFn, (int fd, const void* buf, size_t count, off_t offset),
              (fd, buf, count, offset), (long long)offset)
COUNTED_WRITE(pwrite64, "pwrite", Pwrite64Fn, (int fd, const void* buf, size_t count, off64_t offset),
              (fd, buf, count, offset), (long long)offset)
COUNTED_WRITE(pwritev, "pwritev", PwritevFn, (int fd, const struct iovec* iov, int iovcnt, off_t offset),
              (fd, iov, iovcnt, offset), (long long)offset)
COUNTED_WRITE(pwritev64, "pwritev", Pwritev64Fn, (int fd, const struct iovec* iov, int iovcnt, off64_t offset),
              (fd, iov, iovcnt, offset), (long long)offset)
COUNTED_WRITE(pwritev2, "pwritev", Pwritev2Fn, (int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags),
              (fd, iov, iovcnt, offset, flags), (long long)offset)

// A flush of the C library, listed when it is of the watched file.
#define LISTED_FLUSH(name) \
  int name(int fd) { \
    REAL(#name, SyncFn); \
    const int r = real(fd); \
    Flushed(#name, fd); \
    return r; \
  }

LISTED_FLUSH(fsync)
LISTED_FLUSH(fdatasync)
