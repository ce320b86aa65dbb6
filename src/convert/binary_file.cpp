// BinaryFile on the host's file services (whole-file buffers, atomic result files) or in memory.
#include "binary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "interrupts.h"

namespace pcebg {
namespace {

std::array<BinaryFile, kFileSlots + 1> slots;  // index 0 unused

Storage storage = Storage::kDisk;

// The named files of a run in memory.
struct MemoryFile {
  std::string path;
  std::vector<uint8_t> bytes;
};
std::vector<MemoryFile> memoryFiles;

MemoryFile& MemoryFileNamed(const std::string& path) {
  for (MemoryFile& file : memoryFiles) {
    if (file.path == path) return file;
  }
  memoryFiles.push_back({path, {}});
  return memoryFiles.back();
}

// Result files that have been stored under a temporary name and wait for CommitResults.
struct PendingResult {
  std::string path;
  std::string temporaryPath;
};
// The three results and the PNG of --render.
constexpr int32_t kMostPendingResults = 4;
std::array<PendingResult, kMostPendingResults> pendingResults;
int32_t pendingCount = 0;
int32_t temporaryCounter = 0;

bool HasNoWriteBits(const struct stat& info) { return (info.st_mode & 0222) == 0; }

// The temporary name of a result: beside it, so that the rename stays on one file system.
std::string TemporaryPathFor(const std::string& path) {
  return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++temporaryCounter);
}

[[nodiscard]] bool LoadAll(int fd, std::vector<uint8_t>& bytes, int& error) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  if (!ReadFullyAt(fd, bytes.data(), bytes.size(), 0, got, error)) return false;
  bytes.resize(got);  // the file shrank under us: what is missing reads as zeros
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

RunFailure OpenOnDisk(BinaryFile& file, FileSlot slot) {
  if (file.mode == OpenMode::kResult) {
    file.temporaryPath = TemporaryPathFor(file.path);
    file.fd = open(file.temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) return FileFailure(errno, slot, file.temporaryPath);
    file.isOpen = true;
    return {};
  }
  file.fd = open(file.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (file.fd < 0) return FileFailure(errno, slot, file.path);
  file.isOpen = true;
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return FileFailure(errno, slot, file.path);
  // A file whose permission bits grant no write is refused even to a user who could write it.
  if (HasNoWriteBits(info)) return FileFailure(EACCES, slot, file.path);
  if (file.mode == OpenMode::kWorking) {
    // A working file is not emptied here but cut to what the run stored in it when it is closed:
    // writing over the blocks it already has costs the file system much less than freeing them,
    // allocating new ones and flushing them (which an emptied file gets when it is closed).
    file.sizeOnDisk = static_cast<int64_t>(info.st_size);
    return {};
  }
  int error = 0;
  if (!LoadAll(file.fd, file.bytes, error)) return FileFailure(error, slot, file.path);
  return {};
}

RunFailure CloseOnDisk(BinaryFile& file, FileSlot slot) {
  RunFailure failure;
  int error = 0;
  size_t stored = 0;
  if (file.written &&
      !WriteFullyAt(file.fd, file.bytes.data(), file.bytes.size(), 0, stored, error)) {
    failure = FileFailure(error, slot, file.path);
  }
  // A working file holds exactly what was stored, as if it had been emptied at open, even when
  // the store failed part way.
  if (file.mode == OpenMode::kWorking && file.sizeOnDisk > static_cast<int64_t>(stored) &&
      ftruncate(file.fd, static_cast<off_t>(stored)) != 0 && !failure) {
    failure = FileFailure(errno, slot, file.path);
  }
  if (close(file.fd) != 0 && !failure && errno != EINTR) {
    failure = FileFailure(errno, slot, file.path);
  }
  file.fd = -1;
  if (file.mode == OpenMode::kResult) {
    pendingResults[static_cast<size_t>(pendingCount++)] = {file.path, file.temporaryPath};
  }
  return failure;
}

}  // namespace

BinaryFile& FileInSlot(FileSlot slot) { return slots[static_cast<size_t>(slot)]; }

void ReadBlockAt(FileSlot slot, uint32_t offset, std::span<uint8_t> out) {
  BinaryFile& file = FileInSlot(slot);
  const size_t size = file.bytes.size();
  const size_t supplied = offset < size ? std::min(out.size(), size - offset) : 0;
  std::copy_n(file.bytes.data() + offset, supplied, out.data());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(supplied), out.end(), uint8_t{0});
  file.position = offset + static_cast<uint32_t>(supplied);
}

void WriteBlockAt(FileSlot slot, uint32_t offset, std::span<const uint8_t> bytes) {
  BinaryFile& file = FileInSlot(slot);
  const uint32_t end = offset + static_cast<uint32_t>(bytes.size());
  if (end > file.bytes.size()) file.bytes.resize(end);
  std::copy(bytes.begin(), bytes.end(), file.bytes.begin() + offset);
  file.position = end;
  file.written = true;
}

void WriteBlockNext(FileSlot slot, std::span<const uint8_t> bytes) {
  WriteBlockAt(slot, FileInSlot(slot).position, bytes);
}

void UseStorage(Storage where) {
  storage = where;
  if (where == Storage::kMemory) memoryFiles.clear();
}

std::vector<uint8_t> TakeMemoryFile(const std::string& path) {
  for (MemoryFile& file : memoryFiles) {
    if (file.path == path) return std::move(file.bytes);
  }
  return {};
}

RunFailure OpenBinaryFile(FileSlot slot, const std::string& path, OpenMode mode,
                          uint32_t sizeHint) {
  BinaryFile& file = FileInSlot(slot);
  file = BinaryFile{};
  if (path.empty()) return Fail(Failure::kBadFileNameOrNumber, slot);
  file.path = path;
  file.mode = mode;
  file.storage = storage;
  file.bytes.reserve(sizeHint);
  if (storage == Storage::kDisk) return OpenOnDisk(file, slot);
  if (mode == OpenMode::kWorkingReload) file.bytes = MemoryFileNamed(path).bytes;
  file.isOpen = true;
  return {};
}

void OpenMemoryFile(FileSlot slot, std::vector<uint8_t> bytes) {
  BinaryFile& file = FileInSlot(slot);
  file = BinaryFile{};
  file.bytes = std::move(bytes);
  file.isOpen = true;
}

RunFailure CloseBinaryFile(FileSlot slot) {
  BinaryFile& file = FileInSlot(slot);
  if (!file.isOpen) return {};
  file.isOpen = false;
  if (file.mode == OpenMode::kMemory) return {};  // its bytes stay for the caller
  RunFailure failure;
  if (file.storage == Storage::kDisk) {
    failure = CloseOnDisk(file, slot);
  } else if (file.mode != OpenMode::kWorkingReload) {
    MemoryFileNamed(file.path).bytes = std::move(file.bytes);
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
      if (file.mode == OpenMode::kWorking && file.sizeOnDisk > 0) (void)ftruncate(file.fd, 0);
      close(file.fd);
      if (file.mode == OpenMode::kResult) unlink(file.temporaryPath.c_str());
    }
    file = BinaryFile{};
  }
}

RunFailure CommitResults() {
  // Every name is checked before anything is renamed: a directory standing at a result's name,
  // or a file whose permission bits grant no write, stops the run with all results as they were.
  // A symbolic link at the name is replaced by the new file, not followed.
  for (int32_t i = 0; i < pendingCount; ++i) {
    const std::string& path = pendingResults[static_cast<size_t>(i)].path;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return FileFailure(errno, i + 1, path);
    }
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) return FileFailure(EISDIR, i + 1, path);
    if (HasNoWriteBits(info)) return FileFailure(EACCES, i + 1, path);
  }
  // The renames happen with the interrupts held back, so that no signal can leave a mix of old
  // and new results.
  const InterruptHold hold;
  RunFailure failure;
  int32_t renamed = 0;
  for (; renamed < pendingCount; ++renamed) {
    const PendingResult& result = pendingResults[static_cast<size_t>(renamed)];
    if (!PutInPlace(result)) {
      failure = FileFailure(errno, renamed + 1, result.path);
      break;
    }
  }
  if (!failure) pendingCount = 0;
  return failure;
}

RunFailure ReadPendingResult(const std::string& path, int32_t file, std::vector<uint8_t>& bytes) {
  for (int32_t i = 0; i < pendingCount; ++i) {
    const PendingResult& result = pendingResults[static_cast<size_t>(i)];
    if (result.path != path) continue;
    const int fd = open(result.temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileFailure(errno, file, result.temporaryPath);
    int error = 0;
    const bool read = LoadAll(fd, bytes, error);
    close(fd);
    if (!read) return FileFailure(error, file, result.temporaryPath);
    return {};
  }
  return FileFailure(ENOENT, file, path);
}

RunFailure StoreResult(const std::string& path, std::span<const uint8_t> bytes, int32_t file) {
  if (pendingCount == kMostPendingResults) return FileFailure(EMFILE, file, path);
  const std::string temporaryPath = TemporaryPathFor(path);
  const int fd = open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FileFailure(errno, file, temporaryPath);
  // From here on the temporary file is the run's to remove, whatever happens.
  pendingResults[static_cast<size_t>(pendingCount++)] = {path, temporaryPath};
  int error = 0;
  size_t stored = 0;
  if (!WriteFullyAt(fd, bytes.data(), bytes.size(), 0, stored, error)) {
    close(fd);
    return FileFailure(error, file, path);
  }
  if (close(fd) != 0 && errno != EINTR) return FileFailure(errno, file, path);
  return {};
}

void DiscardResults() {
  for (int32_t i = 0; i < pendingCount; ++i) {
    unlink(pendingResults[static_cast<size_t>(i)].temporaryPath.c_str());
  }
  pendingCount = 0;
}

}  // namespace pcebg
