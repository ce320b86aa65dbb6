// A shim preloaded into pcebg by the fault tests: makes the writes of one chosen file fail, or
// holds one write until a signal arrives, so that a test can stop a run in the middle.
//
// PCEBG_FAULT_FILE=NAME        writes to a file whose name begins with NAME fail (a result's
//                              temporary file "bmp.set.tmp-..." matches "bmp.set")
// PCEBG_FAULT_MODE=MODE        how they fail: "nospace" (ENOSPC, the default), "short" (the first
//                              write stores half of its bytes, the later ones fail with ENOSPC),
//                              "io" (EIO)
// PCEBG_FAULT_SLEEP_FILE=NAME  the first write to a file whose name begins with NAME waits for
//                              SIGINT, SIGTERM or SIGHUP, then goes ahead
// PCEBG_FAULT_SLEEP_MARK=PATH  created when that write starts waiting, for the test to see
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*WriteFunction)(int, const void*, size_t);
typedef ssize_t (*PositionedWriteFunction)(int, const void*, size_t, off_t);
typedef ssize_t (*PositionedWrite64Function)(int, const void*, size_t, off64_t);

// A wait that no signal ends is a test gone wrong: give up rather than hang the test run.
static const time_t kLongestWaitSeconds = 60;

static int faultWritesSeen = 0;
static int sleepDone = 0;

// True if the file open at fd has a name that begins with the one in the variable.
static int FileMatches(int fd, const char* variable) {
  const char* wanted = getenv(variable);
  if (wanted == NULL || wanted[0] == '\0') return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  const char* slash = strrchr(target, '/');
  const char* name = slash == NULL ? target : slash + 1;
  return strncmp(name, wanted, strlen(wanted)) == 0;
}

static void CreateMark(void) {
  const char* mark = getenv("PCEBG_FAULT_SLEEP_MARK");
  if (mark == NULL || mark[0] == '\0') return;
  const int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Holds the write until an interrupt arrives. The interrupts are blocked before the mark is made,
// so one sent as soon as the mark shows cannot slip past the wait; the caught signal is raised
// again for the program's own handler.
static void WaitForInterrupt(void) {
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  CreateMark();
  const struct timespec limit = {kLongestWaitSeconds, 0};
  int caught = -1;
  do {
    caught = sigtimedwait(&interrupts, NULL, &limit);
  } while (caught < 0 && errno == EINTR);
  sigprocmask(SIG_SETMASK, &previous, NULL);
  if (caught > 0) raise(caught);
}

// Decides what a write of count bytes to fd does: returns 1 with *result set when the shim
// answers in place of the write, 0 when the write goes ahead with *count bytes.
static int TakeFault(int fd, size_t* count, ssize_t* result) {
  if (!sleepDone && FileMatches(fd, "PCEBG_FAULT_SLEEP_FILE")) {
    sleepDone = 1;
    WaitForInterrupt();
  }
  if (!FileMatches(fd, "PCEBG_FAULT_FILE")) return 0;
  const char* mode = getenv("PCEBG_FAULT_MODE");
  if (mode != NULL && strcmp(mode, "short") == 0 && faultWritesSeen++ == 0 && *count > 1) {
    *count /= 2;  // a disk that fills up during the write stores its first part
    return 0;
  }
  errno = mode != NULL && strcmp(mode, "io") == 0 ? EIO : ENOSPC;
  *result = -1;
  return 1;
}

static void* FindNext(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t write(int fd, const void* bytes, size_t count) {
  static WriteFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("write");
  ssize_t result = 0;
  if (TakeFault(fd, &count, &result)) return result;
  return next(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static PositionedWriteFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("pwrite");
  ssize_t result = 0;
  if (TakeFault(fd, &count, &result)) return result;
  return next(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static PositionedWrite64Function next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("pwrite64");
  ssize_t result = 0;
  if (TakeFault(fd, &count, &result)) return result;
  return next(fd, bytes, count, offset);
}
