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
//                         "NAME SEQ OUT AT LEN", NAME the call (pwrite,
//                         fsync, sync_file_range, …), SEQ the number of the
//                         write (0 for a flush before the first), OUT how
//                         many bytes standard output holds at that moment
//                         (-1 when it is not a regular file), AT the file
//                         offset a write wrote at (-1 for a write without
//                         one when no data is kept, and for flushes) and LEN
//                         the bytes it wrote (-1 for a failed write, 0 for
//                         flushes; sync_file_range gives its range's offset
//                         and length);
//   CORVANE_COUNT_DATA    optional: the bytes of every watched write, one
//                         after the other in the order of the list, so that
//                         a test can rebuild the file as any subset of the
//                         writes left it. With it, each watched call runs
//                         alone under one lock with its line, so the list's
//                         order is the order the calls took effect in (a
//                         write listed before a flush returned before that
//                         flush began), and a write without an offset lists
//                         the file position it wrote at;
//   CORVANE_COUNT_NOSYNC  optional: 1 makes the flushes of the watched file
//                         (fsync, fdatasync, sync_file_range) return success
//                         without reaching the host's disk: the program sees
//                         what it would, and a test whose image needs no
//                         durability does not wait for the host's disk;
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
#include <pthread.h>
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
static int g_data = -1;
static int g_nosync;
static pthread_mutex_t g_order = PTHREAD_MUTEX_INITIALIZER;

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
  const char* data = getenv("CORVANE_COUNT_DATA");
  if (data) g_data = open(data, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  g_signal = (int)EnvNumber("CORVANE_COUNT_SIGNAL");
  g_at = EnvNumber("CORVANE_COUNT_AT");
  g_onward = EnvNumber("CORVANE_COUNT_ONWARD") == 1;
  g_nosync = EnvNumber("CORVANE_COUNT_NOSYNC") == 1;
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

static void Log(const char* call, uint64_t seq, long long at, long long length) {
  if (g_log < 0) return;
  const int saved = errno;
  const off_t out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  struct stat st;
  const int regular = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  char line[160];
  const int n = snprintf(line, sizeof line, "%s %llu %lld %lld %lld\n", call, (unsigned long long)seq,
                         regular ? (long long)out : -1LL, at, length);
  if (n > 0) {
    REAL("write", WriteFn);
    ssize_t put = real(g_log, line, (size_t)n);
    (void)put;
  }
  errno = saved;
}

static int Stops(uint64_t seq) { return g_signal > 0 && g_at > 0 && (seq == g_at || (g_onward && seq > g_at)); }

// Whether the calls of the watched file run one at a time with their lines.
static int Ordered(void) { return g_data >= 0; }

// Appends the bytes a write wrote (the first `length` of its buffers) to the
// data file.
static void KeepData(const struct iovec* iov, int iovcnt, long long length) {
  REAL("write", WriteFn);
  for (int i = 0; i < iovcnt && length > 0; ++i) {
    size_t left = iov[i].iov_len < (size_t)length ? iov[i].iov_len : (size_t)length;
    const char* p = (const char*)iov[i].iov_base;
    length -= (long long)left;
    while (left > 0) {
      const ssize_t put = real(g_data, p, left);
      if (put <= 0) {
        if (put < 0 && errno == EINTR) continue;
        abort();  // a recording that lost bytes would rebuild wrong states
      }
      p += put;
      left -= (size_t)put;
    }
  }
}

// Counts a write about to be made; kills the process first when that is the
// signal asked for at this write. Returns the write's number, 0 when the
// descriptor is not the watched file. In ordered mode the lock is taken
// here and released by AfterWrite.
static uint64_t BeforeWrite(int fd) {
  if (!Watched(fd)) return 0;
  if (Ordered()) pthread_mutex_lock(&g_order);
  const uint64_t seq = atomic_fetch_add(&g_writes, 1) + 1;
  if (Stops(seq) && (g_signal == SIGKILL || g_signal == SIGSTOP)) raise(g_signal);
  return seq;
}

// Lists a write that returned `r` (the bytes written, or -1) at `at`, its
// data in `iov`.
static void AfterWrite(const char* call, uint64_t seq, long long at, ssize_t r, const struct iovec* iov, int iovcnt) {
  if (seq == 0) return;
  const int saved = errno;
  if (Ordered()) {
    if (r > 0) KeepData(iov, iovcnt, (long long)r);
    Log(call, seq, at, r >= 0 ? (long long)r : -1LL);
    pthread_mutex_unlock(&g_order);
  } else {
    Log(call, seq, at, r >= 0 ? (long long)r : -1LL);
  }
  errno = saved;
  if (Stops(seq)) raise(g_signal);
}

// The offset a write without one writes at: the descriptor's position.
static long long Position(int fd, int watched) {
  if (!watched || !Ordered()) return -1LL;
  return (long long)lseek(fd, 0, SEEK_CUR);
}

// A write call of the C library, counted when it goes to the watched file;
// AT is the offset it writes at, IOV and IOVCNT its data.
#define COUNTED_WRITE(name, label, type, params, args, at, iov, iovcnt) \
  ssize_t name params { \
    REAL(#name, type); \
    const uint64_t seq = BeforeWrite(fd); \
    const long long where = (at); \
    const ssize_t r = real args; \
    AfterWrite(label, seq, where, r, iov, iovcnt); \
    return r; \
  }

COUNTED_WRITE(write, "write", WriteFn, (int fd, const void* buf, size_t count), (fd, buf, count),
              Position(fd, seq != 0), (&(struct iovec){(void*)buf, count}), 1)
COUNTED_WRITE(writev, "writev", WritevFn, (int fd, const struct iovec* iov, int iovcnt), (fd, iov, iovcnt),
              Position(fd, seq != 0), iov, iovcnt)
COUNTED_WRITE(pwrite, "pwrite", PwriteFn, (int fd, const void* buf, size_t count, off_t offset),
              (fd, buf, count, offset), (long long)offset, (&(struct iovec){(void*)buf, count}), 1)
COUNTED_WRITE(pwrite64, "pwrite", Pwrite64Fn, (int fd, const void* buf, size_t count, off64_t offset),
              (fd, buf, count, offset), (long long)offset, (&(struct iovec){(void*)buf, count}), 1)
COUNTED_WRITE(pwritev, "pwritev", PwritevFn, (int fd, const struct iovec* iov, int iovcnt, off_t offset),
              (fd, iov, iovcnt, offset), (long long)offset, iov, iovcnt)
COUNTED_WRITE(pwritev64, "pwritev", Pwritev64Fn, (int fd, const struct iovec* iov, int iovcnt, off64_t offset),
              (fd, iov, iovcnt, offset), (long long)offset, iov, iovcnt)
COUNTED_WRITE(pwritev2, "pwritev", Pwritev2Fn, (int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags),
              (fd, iov, iovcnt, offset, flags), (long long)offset, iov, iovcnt)

// A flush of the C library, listed when it is of the watched file; in
// ordered mode it runs alone, so that every write listed before it had
// returned when it began and none listed after it had started.
#define LISTED_FLUSH(name) \
  int name(int fd) { \
    REAL(#name, SyncFn); \
    const int watched = Watched(fd); \
    if (watched && Ordered()) pthread_mutex_lock(&g_order); \
    const int r = watched && g_nosync ? 0 : real(fd); \
    const int saved = errno; \
    if (watched) Log(r == 0 ? #name : "failed-" #name, atomic_load(&g_writes), -1LL, 0); \
    if (watched && Ordered()) pthread_mutex_unlock(&g_order); \
    errno = saved; \
    return r; \
  }

LISTED_FLUSH(fsync)
LISTED_FLUSH(fdatasync)

// A start of writeback (or a wait for it) over a range: no flush of the
// disk's cache, listed with its range so that a test can tell it apart.
typedef int (*SyncRangeFn)(int, off64_t, off64_t, unsigned int);
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  REAL("sync_file_range", SyncRangeFn);
  const int watched = Watched(fd);
  const int r = watched && g_nosync ? 0 : real(fd, offset, nbytes, flags);
  if (watched) {
    const int saved = errno;
    if (Ordered()) pthread_mutex_lock(&g_order);
    Log("sync_file_range", atomic_load(&g_writes), (long long)offset, (long long)nbytes);
    if (Ordered()) pthread_mutex_unlock(&g_order);
    errno = saved;
  }
  return r;
}
