// A shim preloaded into pcebg by the fault tests: makes the writes of one chosen file fail, or
// holds one write until a signal arrives, so that a test can stop a run in the middle; loses the
// bytes that a file gives back; refuses, delays or kills the run at a change of the directory.
//
// PCEBG_FAULT_FILE=NAME        writes to a file whose name begins with NAME fail (a result's
//                              temporary file "bmp.set.tmp-..." matches "bmp.set")
// PCEBG_FAULT_MODE=MODE        how they fail: "nospace" (ENOSPC, the default), "short" (the first
//                              write stores half of its bytes, the later ones fail with ENOSPC),
//                              "io" (EIO)
// PCEBG_FAULT_SLEEP_FILE=NAME  the first write to a file whose name begins with NAME waits for
//                              one of the signals in kHoldSignals, then goes ahead
// PCEBG_FAULT_SLEEP_MARK=PATH  created when that write starts waiting, for the test to see
// PCEBG_FAULT_READ_FILE=NAME   reads from a file whose name begins with NAME give zeros
// PCEBG_FAULT_READ_ENDS=NAME   positioned reads from such a file past its first 4096 bytes find
//                              its end, as if it had been cut short meanwhile
// PCEBG_FAULT_READ_ENDS_AFTER=NAME  ... but only once a file whose name begins with NAME has been
//                              written to
// PCEBG_FAULT_REFUSE_NAME=NAME a rename to or from a name whose last part is NAME fails (EPERM),
//                              as for an immutable file or another user's file in a sticky
//                              directory
// PCEBG_FAULT_STEP=N           at the N-th change of a directory (symlink, link, rename, unlink;
// PCEBG_FAULT_STEP_ACTION=A    counted from 1, failed ones too), before it is made: "kill"
//                              (SIGKILL), "term" or "quit" (SIGTERM, SIGQUIT to the process),
//                              "refuse" (EACCES)
// PCEBG_FAULT_STEP_DELAY_US=U  every change of a directory waits U microseconds first
// PCEBG_FAULT_STOP_AFTER=NAME  once a name whose last part is NAME has been removed, the process
//                              stops (SIGSTOP) until the test lets it go on (SIGCONT)
// PCEBG_FAULT_FILE_SYSTEM=F    a file system without a feature: "no-symbolic-links" (EPERM, as
//                              on FAT), "no-exchange" (RENAME_EXCHANGE fails with EINVAL, as on
//                              NFS)
// PCEBG_FAULT_THREADS=N        the run makes at most N threads: pthread_create fails (EAGAIN)
//                              after N of them, as where a process may make no more
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
static int readsEnd = 0;  // PCEBG_FAULT_READ_ENDS_AFTER's file has been written to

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
static const int kHoldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                   SIGPIPE};

static void WaitForInterrupt(void) {
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  for (size_t i = 0; i < sizeof kHoldSignals / sizeof kHoldSignals[0]; ++i) {
    sigaddset(&interrupts, kHoldSignals[i]);
  }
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
  if (!readsEnd && FileMatches(fd, "PCEBG_FAULT_READ_ENDS_AFTER")) readsEnd = 1;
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

// ---- Reads that lose their bytes ------------------------------------------------------------

typedef ssize_t (*PositionedReadFunction)(int, void*, size_t, off_t);

static ssize_t LoseBytes(int fd, void* bytes, ssize_t got) {
  if (got > 0 && FileMatches(fd, "PCEBG_FAULT_READ_FILE")) memset(bytes, 0, (size_t)got);
  return got;
}

static int EndsEarly(int fd, off_t offset) {
  const char* after = getenv("PCEBG_FAULT_READ_ENDS_AFTER");
  if (after != NULL && after[0] != '\0' && !readsEnd) return 0;
  return offset >= 4096 && FileMatches(fd, "PCEBG_FAULT_READ_ENDS");
}

ssize_t pread(int fd, void* bytes, size_t count, off_t offset) {
  static PositionedReadFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("pread");
  if (EndsEarly(fd, offset)) return 0;
  return LoseBytes(fd, bytes, next(fd, bytes, count, offset));
}

ssize_t pread64(int fd, void* bytes, size_t count, off64_t offset) {
  static PositionedReadFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("pread64");
  if (EndsEarly(fd, (off_t)offset)) return 0;
  return LoseBytes(fd, bytes, next(fd, bytes, count, offset));
}

static int Lacks(const char* feature) {
  const char* system = getenv("PCEBG_FAULT_FILE_SYSTEM");
  return system != NULL && strcmp(system, feature) == 0;
}

// ---- Changes of a directory -----------------------------------------------------------------

static int directoryChanges = 0;

static int NameIs(const char* path, const char* variable) {
  const char* wanted = getenv(variable);
  if (wanted == NULL || wanted[0] == '\0' || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  return strcmp(slash == NULL ? path : slash + 1, wanted) == 0;
}

// Decides what a change of a directory does: 0 to go ahead, -1 (errno set) to fail.
static int TakeDirectoryChange(void) {
  const char* delay = getenv("PCEBG_FAULT_STEP_DELAY_US");
  if (delay != NULL && delay[0] != '\0') {
    const long microseconds = atol(delay);
    const struct timespec pause = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  ++directoryChanges;
  const char* step = getenv("PCEBG_FAULT_STEP");
  if (step != NULL && step[0] != '\0' && atoi(step) == directoryChanges) {
    const char* action = getenv("PCEBG_FAULT_STEP_ACTION");
    if (action == NULL || strcmp(action, "kill") == 0) raise(SIGKILL);
    if (action != NULL && strcmp(action, "term") == 0) raise(SIGTERM);
    if (action != NULL && strcmp(action, "quit") == 0) raise(SIGQUIT);
    if (action != NULL && strcmp(action, "refuse") == 0) {
      errno = EACCES;
      return -1;
    }
  }
  return 0;
}

static int TakeRename(const char* from, const char* to) {
  if (TakeDirectoryChange() != 0) return -1;
  if (NameIs(from, "PCEBG_FAULT_REFUSE_NAME") || NameIs(to, "PCEBG_FAULT_REFUSE_NAME")) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

typedef int (*RenameAt2Function)(int, const char*, int, const char*, unsigned);
typedef int (*RenameAtFunction)(int, const char*, int, const char*);
typedef int (*RenameFunction)(const char*, const char*);
typedef int (*UnlinkAtFunction)(int, const char*, int);
typedef int (*UnlinkFunction)(const char*);
typedef int (*SymlinkAtFunction)(const char*, int, const char*);
typedef int (*LinkAtFunction)(int, const char*, int, const char*, int);

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  static RenameAt2Function next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("renameat2");
  if (TakeRename(from, to) != 0) return -1;
  if ((flags & RENAME_EXCHANGE) != 0 && Lacks("no-exchange")) {
    errno = EINVAL;
    return -1;
  }
  return next(fromDirectory, from, toDirectory, to, flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static RenameAtFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("renameat");
  if (TakeRename(from, to) != 0) return -1;
  return next(fromDirectory, from, toDirectory, to);
}

int rename(const char* from, const char* to) {
  static RenameFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("rename");
  if (TakeRename(from, to) != 0) return -1;
  return next(from, to);
}

// The result of a removal, after which the process stops if the name is the one asked for.
static int AfterRemoval(const char* path, int result) {
  if (result == 0 && NameIs(path, "PCEBG_FAULT_STOP_AFTER")) raise(SIGSTOP);
  return result;
}

int unlinkat(int directory, const char* path, int flags) {
  static UnlinkAtFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("unlinkat");
  if (TakeDirectoryChange() != 0) return -1;
  return AfterRemoval(path, next(directory, path, flags));
}

int unlink(const char* path) {
  static UnlinkFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("unlink");
  if (TakeDirectoryChange() != 0) return -1;
  return AfterRemoval(path, next(path));
}

int symlinkat(const char* target, int directory, const char* path) {
  static SymlinkAtFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("symlinkat");
  if (TakeDirectoryChange() != 0) return -1;
  if (Lacks("no-symbolic-links")) {
    errno = EPERM;
    return -1;
  }
  return next(target, directory, path);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  static LinkAtFunction next = NULL;
  if (next == NULL) *(void**)(&next) = FindNext("linkat");
  if (TakeDirectoryChange() != 0) return -1;
  return next(fromDirectory, from, toDirectory, to, flags);
}

typedef int (*ThreadCreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static ThreadCreateFunction next = NULL;
  static int made = 0;
  if (next == NULL) *(void**)(&next) = FindNext("pthread_create");
  const char* most = getenv("PCEBG_FAULT_THREADS");
  if (most != NULL && most[0] != '\0' && __atomic_fetch_add(&made, 1, __ATOMIC_SEQ_CST) >= atoi(most)) {
    return EAGAIN;
  }
  return next(thread, attributes, start, argument);
}
