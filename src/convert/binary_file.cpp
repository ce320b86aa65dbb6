// BinaryFile on the host's file services: whole-file buffers, atomic result files.
#include "binary_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace pcebg {
namespace {

std::array<BinaryFile, kFileSlots + 1> slots;  // index 0 unused

// A working file is not emptied when it is opened but cut to what the run stored in it when it is
// closed: writing over the blocks it already has costs the file system much less than freeing
// them, allocating new ones and flushing them (which an emptied file gets when it is closed).
// This is the size it had on disk, by slot, or -1 for a file of another kind.
constexpr int64_t kNotWorking = -1;
std::array<int64_t, kFileSlots + 1> earlierSize = {kNotWorking, kNotWorking, kNotWorking,
                                                   kNotWorking, kNotWorking};

// Result files that have been stored under a temporary name and wait for CommitResults.
struct PendingResult {
  std::string path;
  std::string temporaryPath;
};
std::array<PendingResult, kFileSlots> pendingResults;
int32_t pendingCount = 0;
int32_t temporaryCounter = 0;

RunFailure FailureInSlot(Failure failure, FileSlot slot) {
  RunFailure result;
  result.failure = failure;
  result.slot = slot;
  return result;
}

bool HasNoWriteBits(const struct stat& info) { return (info.st_mode & 0222) == 0; }

// The temporary name of a result: beside it, so that the rename stays on one file system.
std::string TemporaryPathFor(const std::string& path) {
  return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++temporaryCounter);
}

[[nodiscard]] bool StoreAll(int fd, const std::vector<uint8_t>& bytes, size_t& done, int& error) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = ENOSPC;  // the file system took nothing: a write stored only in part
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

[[nodiscard]] bool LoadAll(int fd, std::vector<uint8_t>& bytes, int& error) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;  // the file shrank under us: what is missing reads as zeros
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

// Puts a result in place under its name. An earlier file at the name is swapped with the new one
// and then removed, so that the name stands for a whole file at every moment, as with a rename
// over it. A rename over a file costs much more: ext4 then starts writing the new file's blocks
// out at once, so the old file's blocks have been written too and must be freed (and, on a volume
// that discards freed blocks, discarded) when it goes; that made the renames the dearest step of
// a whole run. What the swap gives up is that early write: like the working files, the results
// reach the disk with the system's next write-back.
bool PutInPlace(const PendingResult& result) {
#ifdef RENAME_EXCHANGE
  if (renameat2(AT_FDCWD, result.temporaryPath.c_str(), AT_FDCWD, result.path.c_str(),
                RENAME_EXCHANGE) == 0) {
    (void)unlink(result.temporaryPath.c_str());  // the earlier result, now under the other name
    return true;
  }
  // No file at the name yet, or a file system that cannot swap: a plain rename does it.
#endif
  return rename(result.temporaryPath.c_str(), result.path.c_str()) == 0;
}

}  // namespace

BinaryFile& FileInSlot(FileSlot slot) { return slots[static_cast<size_t>(slot)]; }

Failure FailureOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Failure::kPathNotFound;
    case ENAMETOOLONG:
      return Failure::kBadFileName;
    case EWOULDBLOCK:
      return Failure::kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Failure::kDiskFull;
    case EMFILE:
    case ENFILE:
      return Failure::kTooManyFiles;
    default:  // EACCES, EPERM, EROFS, EISDIR, EIO and the rest
      return Failure::kPathFileAccessError;
  }
}

RunFailure OpenBinaryFile(FileSlot slot, const std::string& path, OpenMode mode,
                          uint32_t sizeHint) {
  BinaryFile& file = FileInSlot(slot);
  file = BinaryFile{};
  earlierSize[static_cast<size_t>(slot)] = kNotWorking;
  if (path.empty()) return FailureInSlot(Failure::kBadFileNameOrNumber, slot);
  file.path = path;
  file.bytes.reserve(sizeHint);

  if (mode == OpenMode::kResult) {
    file.isResult = true;
    file.temporaryPath = TemporaryPathFor(path);
    file.fd = open(file.temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) return FailureInSlot(FailureOfErrno(errno), slot);
    file.isOpen = true;
    return {};
  }

  file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (file.fd < 0) return FailureInSlot(FailureOfErrno(errno), slot);
  file.isOpen = true;
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return FailureInSlot(FailureOfErrno(errno), slot);
  // A file whose permission bits grant no write is refused even to a user who could write it.
  if (HasNoWriteBits(info)) return FailureInSlot(Failure::kPathFileAccessError, slot);
  if (mode == OpenMode::kWorking) {
    earlierSize[static_cast<size_t>(slot)] = static_cast<int64_t>(info.st_size);
    return {};
  }
  int error = 0;
  if (!LoadAll(file.fd, file.bytes, error)) return FailureInSlot(FailureOfErrno(error), slot);
  return {};
}

void OpenMemoryFile(FileSlot slot, std::vector<uint8_t> bytes) {
  BinaryFile& file = FileInSlot(slot);
  file = BinaryFile{};
  earlierSize[static_cast<size_t>(slot)] = kNotWorking;
  file.bytes = std::move(bytes);
  file.isOpen = true;
}

RunFailure CloseBinaryFile(FileSlot slot) {
  BinaryFile& file = FileInSlot(slot);
  if (!file.isOpen) return {};
  file.isOpen = false;
  if (file.fd < 0) return {};  // a memory file keeps its bytes for the caller
  RunFailure failure;
  int error = 0;
  size_t stored = 0;
  if (file.written && !StoreAll(file.fd, file.bytes, stored, error)) {
    failure = FailureInSlot(FailureOfErrno(error), slot);
  }
  // A working file holds exactly what was stored, as if it had been emptied at open, even when
  // the store failed part way.
  int64_t& earlier = earlierSize[static_cast<size_t>(slot)];
  if (earlier > static_cast<int64_t>(stored) &&
      ftruncate(file.fd, static_cast<off_t>(stored)) != 0 && !failure) {
    failure = FailureInSlot(FailureOfErrno(errno), slot);
  }
  earlier = kNotWorking;
  if (close(file.fd) != 0 && !failure && errno != EINTR) {
    failure = FailureInSlot(FailureOfErrno(errno), slot);
  }
  file.fd = -1;
  if (file.isResult) {
    pendingResults[static_cast<size_t>(pendingCount++)] = {file.path, file.temporaryPath};
  }
  file.bytes.clear();
  file.bytes.shrink_to_fit();
  return failure;
}

void AbandonFiles() {
  for (int32_t s = 1; s <= kFileSlots; ++s) {
    BinaryFile& file = FileInSlot(static_cast<FileSlot>(s));
    if (file.isOpen && file.fd >= 0) {
      // A working file is left as if it had been emptied at open.
      if (earlierSize[static_cast<size_t>(s)] > 0) (void)ftruncate(file.fd, 0);
      close(file.fd);
      if (file.isResult) unlink(file.temporaryPath.c_str());
    }
    file = BinaryFile{};
    earlierSize[static_cast<size_t>(s)] = kNotWorking;
  }
}

RunFailure CommitResults() {
  // Every name is checked before anything is renamed: a directory standing at a result's name,
  // or a file whose permission bits grant no write, stops the run with all results as they were.
  // A symbolic link at the name is replaced by the new file, not followed.
  for (int32_t i = 0; i < pendingCount; ++i) {
    struct stat info {};
    if (lstat(pendingResults[static_cast<size_t>(i)].path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return FailureInSlot(FailureOfErrno(errno), kSlot1);
    }
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode) || HasNoWriteBits(info)) {
      RunFailure failure = FailureInSlot(Failure::kPathFileAccessError, kSlot1);
      failure.slot = i + 1;
      return failure;
    }
  }
  // The renames happen with the interrupts held back, so that no signal can leave a mix of old
  // and new results.
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  RunFailure failure;
  int32_t renamed = 0;
  for (; renamed < pendingCount; ++renamed) {
    const PendingResult& result = pendingResults[static_cast<size_t>(renamed)];
    if (!PutInPlace(result)) {
      failure = FailureInSlot(FailureOfErrno(errno), kSlot1);
      failure.slot = renamed + 1;
      break;
    }
  }
  if (!failure) pendingCount = 0;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

void DiscardResults() {
  for (int32_t i = 0; i < pendingCount; ++i) {
    unlink(pendingResults[static_cast<size_t>(i)].temporaryPath.c_str());
  }
  pendingCount = 0;
}

}  // namespace pcebg
