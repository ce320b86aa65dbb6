// BinaryFile on the host's file services (whole-file buffers, atomic result files) or in memory.
#include "results/binary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "results/file_io.h"
#include "results/result_set.h"

namespace pcebg {
namespace {

bool HasNoWriteBits(const struct stat& info) { return (info.st_mode & 0222) == 0; }

uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// A checksum of the bytes: four lanes of 64-bit words, each word mixed in by steps that are
// one-to-one, so that a change in any one word always changes the result, and any other change
// does but by a chance of one in 2^64. About a tenth of a nanosecond a byte.
uint64_t ChecksumOf(const uint8_t* bytes, size_t size) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  constexpr int kRotation = 29;
  constexpr size_t kLanes = 4;
  std::array<uint64_t, kLanes> lanes = {1, 2, 3, 4};
  size_t at = 0;
  for (; at + kLanes * sizeof(uint64_t) <= size; at += kLanes * sizeof(uint64_t)) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + at + lane * sizeof(uint64_t), sizeof(word));
      lanes[lane] = RotateLeft((lanes[lane] ^ word) * kMultiplier, kRotation);
    }
  }
  uint64_t sum = size;
  for (const uint64_t lane : lanes) sum = RotateLeft((sum ^ lane) * kMultiplier, kRotation);
  for (; at < size; at += sizeof(uint64_t)) {
    uint64_t tail = 0;
    std::memcpy(&tail, bytes + at, std::min(size - at, sizeof(tail)));
    sum = RotateLeft((sum ^ tail) * kMultiplier, kRotation);
  }
  return sum;
}

// A working file must be a regular file of its own: written through a link, it would change
// another file than the run's.
RunFailure CheckWorkingFile(const struct stat& info, FileSlot slot, const BinaryFile& file) {
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
    RunFailure failure = Fail(Failure::kWorkingFileNotPlain, slot);
    failure.path = file.path;
    return failure;
  }
  // A file whose permission bits grant no write is refused even to a user who could write it.
  if (HasNoWriteBits(info)) return FileFailure(EACCES, slot, file.path);
  return {};
}

RunFailure ReadBackFailure(FileSlot slot, const BinaryFile& file) {
  RunFailure failure = Fail(Failure::kReadBackMismatch, slot);
  failure.path = file.path;
  return failure;
}

}  // namespace

// Loads a working file of the second stage and checks that it holds what the first stored.
RunFailure RunFiles::Reload(BinaryFile& file, FileSlot slot, int64_t size) {
  file.bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  int error = 0;
  if (!ReadFullyAt(file.fd, file.bytes.data(), file.bytes.size(), 0, got, error)) {
    return FileFailure(error, slot, file.path);
  }
  file.bytes.resize(got);  // the file shrank under us: what is missing reads as zeros
  if (stored_.name == file.name &&
      (got != stored_.size || ChecksumOf(file.bytes.data(), got) != stored_.checksum)) {
    return ReadBackFailure(slot, file);
  }
  return {};
}

RunFailure RunFiles::OpenOnDisk(BinaryFile& file, FileSlot slot) {
  if (file.mode == OpenMode::kResult) {
    // The set keeps the descriptor: it closes it at the commit or when it drops the result.
    if (results_ == nullptr) return FileFailure(EINVAL, slot, file.path);
    RunFailure failure = results_->Create(file.name, slot, file.fd);
    file.isOpen = file.fd >= 0;
    return failure;
  }
  // Never through a link, and never waiting for a device or a pipe to be ready.
  const bool reload = file.mode == OpenMode::kWorkingReload;
  const int flags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (reload ? 0 : O_CREAT);
  file.fd = openat(directory_, file.name.c_str(), flags, 0666);
  if (file.fd < 0) {
    if (errno == ELOOP) return CheckWorkingFile({}, slot, file);  // a symbolic link
    if (errno == ENOENT && reload) return ReadBackFailure(slot, file);
    return FileFailure(errno, slot, file.path);
  }
  file.isOpen = true;
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return FileFailure(errno, slot, file.path);
  if (RunFailure failure = CheckWorkingFile(info, slot, file)) return failure;
  if (reload) return Reload(file, slot, static_cast<int64_t>(info.st_size));
  // A working file is not emptied here but cut to what the run stored in it when it is closed:
  // writing over the blocks it already has costs the file system much less than freeing them,
  // allocating new ones and flushing them (which an emptied file gets when it is closed).
  file.sizeOnDisk = static_cast<int64_t>(info.st_size);
  return {};
}

RunFailure RunFiles::CloseOnDisk(BinaryFile& file, FileSlot slot) {
  RunFailure failure;
  int error = 0;
  size_t written = 0;
  if (file.written &&
      !WriteFullyAt(file.fd, file.bytes.data(), file.bytes.size(), 0, written, error)) {
    failure = FileFailure(error, slot, file.path);
  }
  if (file.mode == OpenMode::kResult) {
    // The file stays open (it may have no name yet) until the commit or until it is dropped.
    file.fd = -1;
    if (!failure) results_->Keep(file.name);
    return failure;
  }
  if (file.mode == OpenMode::kWorkingChecked && !failure) {
    stored_ = {file.name, written, ChecksumOf(file.bytes.data(), written)};
  }
  // A working file holds exactly what was stored, as if it had been emptied at open, even when
  // the store failed part way.
  const bool working = file.mode == OpenMode::kWorking || file.mode == OpenMode::kWorkingChecked;
  if (working && file.sizeOnDisk > static_cast<int64_t>(written) &&
      ftruncate(file.fd, static_cast<off_t>(written)) != 0 && !failure) {
    failure = FileFailure(errno, slot, file.path);
  }
  if (close(file.fd) != 0 && !failure && errno != EINTR) {
    failure = FileFailure(errno, slot, file.path);
  }
  file.fd = -1;
  return failure;
}

void BinaryFile::ReadBlockAt(uint32_t offset, std::span<uint8_t> out) {
  const size_t size = bytes.size();
  const size_t supplied = offset < size ? std::min(out.size(), size - offset) : 0;
  std::copy_n(bytes.data() + offset, supplied, out.data());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(supplied), out.end(), uint8_t{0});
  position = offset + static_cast<uint32_t>(supplied);
}

void BinaryFile::WriteBlockAt(uint32_t offset, std::span<const uint8_t> block) {
  const uint32_t end = offset + static_cast<uint32_t>(block.size());
  if (end > bytes.size()) bytes.resize(end);
  std::copy(block.begin(), block.end(), bytes.begin() + offset);
  position = end;
  written = true;
}

void RunFiles::SetDirectory(int fd, const std::string& path) {
  directory_ = fd < 0 ? AT_FDCWD : fd;
  directoryPath_ = path;
}

std::string RunFiles::InDirectory(const std::string& name) const {
  return directoryPath_.empty() ? name : directoryPath_ + "/" + name;
}

RunFiles::MemoryFile& RunFiles::MemoryFileNamed(const std::string& name) {
  for (MemoryFile& file : memoryFiles_) {
    if (file.name == name) return file;
  }
  memoryFiles_.push_back({name, {}});
  return memoryFiles_.back();
}

std::vector<uint8_t> RunFiles::TakeMemoryFile(const std::string& name) {
  for (MemoryFile& file : memoryFiles_) {
    if (file.name == name) return std::move(file.bytes);
  }
  return {};
}

RunFailure RunFiles::Open(FileSlot slot, const std::string& name, OpenMode mode,
                          uint32_t sizeHint) {
  BinaryFile& file = (*this)[slot];
  file = BinaryFile{};
  if (name.empty()) return Fail(Failure::kBadFileNameOrNumber, slot);
  file.name = name;
  file.path = storage_ == Storage::kDisk ? InDirectory(name) : name;
  file.mode = mode;
  file.bytes.reserve(sizeHint);
  if (storage_ == Storage::kDisk) return OpenOnDisk(file, slot);
  if (mode == OpenMode::kWorkingReload) file.bytes = MemoryFileNamed(name).bytes;
  file.isOpen = true;
  return {};
}

void RunFiles::OpenMemory(FileSlot slot, std::vector<uint8_t> bytes) {
  BinaryFile& file = (*this)[slot];
  file = BinaryFile{};
  file.bytes = std::move(bytes);
  file.isOpen = true;
}

RunFailure RunFiles::Close(FileSlot slot) {
  BinaryFile& file = (*this)[slot];
  if (!file.isOpen) return {};
  file.isOpen = false;
  if (file.mode == OpenMode::kMemory) return {};  // its bytes stay for the caller
  RunFailure failure;
  if (storage_ == Storage::kDisk) {
    failure = CloseOnDisk(file, slot);
  } else if (file.mode != OpenMode::kWorkingReload) {
    MemoryFileNamed(file.name).bytes = std::move(file.bytes);
  }
  file.bytes.clear();
  file.bytes.shrink_to_fit();
  return failure;
}

RunFailure RunFiles::CloseAll() {
  RunFailure first;
  for (int32_t slot = 1; slot <= kFileSlots; ++slot) {
    RunFailure failure = Close(static_cast<FileSlot>(slot));
    if (failure && !first) first = failure;
  }
  return first;
}

void RunFiles::Abandon() {
  for (int32_t s = 1; s <= kFileSlots; ++s) {
    BinaryFile& file = (*this)[static_cast<FileSlot>(s)];
    if (file.isOpen && file.fd >= 0) {
      // A working file is left as if it had been emptied at open.
      if (file.mode != OpenMode::kResult && file.mode != OpenMode::kWorkingReload &&
          file.sizeOnDisk > 0) {
        (void)ftruncate(file.fd, 0);
      }
      if (file.mode != OpenMode::kResult) close(file.fd);
    }
    file = BinaryFile{};
  }
}

}  // namespace pcebg
