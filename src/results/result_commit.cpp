// The commit of the results: their temporary files, the checks, the exchanges and the swap back
// on a refusal; the record and the recovery are in commit_record.cpp.
#include "results/result_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "results/binary_file.h"
#include "results/commit_record.h"
#include "results/file_io.h"

namespace pcebg {
namespace {

// How a result was put in place.
enum class Put {
  kNot,
  kExchanged,  // swapped with the earlier file, which now has the temporary name
  kRenamed,    // no earlier file: renamed to its name
  kReplaced,   // renamed over the earlier file, on a file system that cannot exchange names
};

std::array<ResultFile, kMaxResults> kept;
int32_t keptCount = 0;

// The result stored at its own path (the PNG), when there is one.
struct ExtraResult {
  std::string path;
  std::string temporaryPath;
  int32_t file = 0;
  bool stored = false;
};
ExtraResult extra;
std::string token;  // the run's part of the temporary names, made with the record
// The inode number of the file at each result name when the run began (0: none).
std::array<uint64_t, kMaxResults> earlierFiles{};
bool recordWritten = false;   // the record is on the disk
bool recordMustStay = false;  // a commit could not be undone: the next run finishes it

int Directory() { return RunDirectoryFd(); }

bool CannotExchange(int error) { return error == EINVAL || error == ENOSYS; }

// Puts a result from its temporary name in place, in a directory: exchanged with its earlier
// file where there is one, so that it can be swapped back; renamed over it where the file system
// cannot exchange two names. False with errno set when the system refuses.
bool PutAt(int directory, const char* from, const char* to, uint64_t earlier, Put& how) {
  const unsigned flags = earlier != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(directory, from, directory, to, flags) == 0) {
    how = earlier != 0 ? Put::kExchanged : Put::kRenamed;
    return true;
  }
  if (!CannotExchange(errno) || renameat(directory, from, directory, to) != 0) return false;
  how = earlier != 0 ? Put::kReplaced : Put::kRenamed;
  return true;
}

bool PutInPlace(const ResultFile& file, uint64_t earlier, Put& how) {
  return PutAt(Directory(), file.temporaryName.c_str(), file.name.c_str(), earlier, how);
}

// Swaps back the first `count` results after a refusal; false if one cannot be (a result renamed
// over its earlier file, which is gone).
bool TakeBack(int32_t count, const std::array<Put, kMaxResults>& how) {
  bool whole = true;
  for (int32_t i = count - 1; i >= 0; --i) {
    const ResultFile& file = kept[static_cast<size_t>(i)];
    const Put put = how[static_cast<size_t>(i)];
    if (put == Put::kExchanged) whole = Exchange(file.temporaryName, file.name) && whole;
    if (put == Put::kRenamed) whole = Rename(file.name, file.temporaryName) && whole;
    if (put == Put::kReplaced) whole = false;
  }
  return whole;
}

// Each result name checked, and the inode number of what stands there now (0: nothing).
RunFailure CheckResultNames(std::array<uint64_t, kMaxResults>& earlier) {
  for (int32_t i = 0; i < keptCount; ++i) {
    const ResultFile& file = kept[static_cast<size_t>(i)];
    struct stat info {};
    if (fstatat(Directory(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return FileFailure(errno, i + 1, file.path);
    }
    earlier[static_cast<size_t>(i)] = static_cast<uint64_t>(info.st_ino);
    if (S_ISLNK(info.st_mode)) continue;  // replaced, not followed
    if (S_ISDIR(info.st_mode)) return FileFailure(EISDIR, i + 1, file.path);
    if ((info.st_mode & 0222) == 0) return FileFailure(EACCES, i + 1, file.path);
  }
  return {};
}

// The extra result's name checked as the others; its inode number (0: nothing) in `earlier`.
RunFailure CheckExtraName(uint64_t& earlier) {
  if (!extra.stored) return {};
  struct stat info {};
  if (lstat(extra.path.c_str(), &info) != 0) {
    return errno == ENOENT ? RunFailure{} : FileFailure(errno, extra.file, extra.path);
  }
  earlier = static_cast<uint64_t>(info.st_ino);
  if (S_ISLNK(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return FileFailure(EISDIR, extra.file, extra.path);
  if ((info.st_mode & 0222) == 0) return FileFailure(EACCES, extra.file, extra.path);
  return {};
}

// Puts the extra result in place; false with errno set when the system refuses.
bool PutExtraInPlace(uint64_t earlier, Put& how) {
  return PutAt(AT_FDCWD, extra.temporaryPath.c_str(), extra.path.c_str(), earlier, how);
}

}  // namespace

void NoteEarlierResults(const std::array<uint64_t, 3>& inodes) {
  earlierFiles = inodes;
  recordMustStay = false;
}

RunFailure CreateResultFile(int32_t slot, ResultFile& file) {
  int error = 0;
  if (!recordWritten) {
    // The record comes before the first temporary name, so that a later run finds every one.
    token = NewToken();
    if (!WriteRecord(CommitText(token, earlierFiles, kMaxResults), false, error)) {
      return RecordFailure(error);
    }
    recordWritten = true;
  }
  const std::string name = TemporaryName(file.name, token);
  file.fd =
      openat(Directory(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd < 0) return FileFailure(errno, slot, InRunDirectory(name));
  file.temporaryName = name;
  return {};
}

void KeepResultFile(ResultFile file) {
  if (keptCount < kMaxResults) kept[static_cast<size_t>(keptCount++)] = std::move(file);
}

RunFailure CommitResults() {
  std::array<uint64_t, kMaxResults> earlier{};
  uint64_t earlierExtra = 0;
  if (RunFailure failure = CheckResultNames(earlier)) return failure;
  if (RunFailure failure = CheckExtraName(earlierExtra)) return failure;
  int error = 0;
  // Another program changed a result name during the run: the record must name what is there.
  if (keptCount > 0 && earlier != earlierFiles &&
      !WriteRecord(CommitText(token, earlier, kMaxResults), true, error)) {
    return RecordFailure(error);
  }
  std::array<Put, kMaxResults> how{};
  for (int32_t i = 0; i < keptCount; ++i) {
    const size_t at = static_cast<size_t>(i);
    if (!PutInPlace(kept[at], earlier[at], how[at])) {
      const int refusal = errno;
      // Nothing that allocates (and so could throw) comes before the swap back.
      recordMustStay = !TakeBack(i, how);
      return FileFailure(refusal, i + 1, kept[at].path);
    }
  }
  Put extraHow = Put::kNot;
  if (extra.stored && !PutExtraInPlace(earlierExtra, extraHow)) {
    const int refusal = errno;
    recordMustStay = !TakeBack(keptCount, how);
    return FileFailure(refusal, extra.file, extra.path);
  }
  // Every result is in place: the earlier files go, then the record.
  bool cleared = true;
  for (int32_t i = 0; i < keptCount; ++i) {
    ResultFile& file = kept[static_cast<size_t>(i)];
    if (how[static_cast<size_t>(i)] == Put::kExchanged) {
      cleared = Unlink(file.temporaryName) && cleared;
    }
    close(file.fd);
    file = ResultFile{};
  }
  if (extraHow == Put::kExchanged) (void)unlink(extra.temporaryPath.c_str());
  extra = ExtraResult{};
  const bool hadRecord = keptCount > 0;
  keptCount = 0;
  if (!hadRecord) return {};
  if (cleared && !RemoveRecord()) {
    recordWritten = false;
  } else {
    recordMustStay = true;  // the results are in place; the next run removes what is left
  }
  return {};
}

RunFailure ReadPendingResult(const std::string& path, int32_t file, std::vector<uint8_t>& bytes) {
  for (int32_t i = 0; i < keptCount; ++i) {
    const ResultFile& result = kept[static_cast<size_t>(i)];
    if (result.path != path) continue;
    struct stat info {};
    if (fstat(result.fd, &info) != 0) return FileFailure(errno, file, result.path);
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    int error = 0;
    if (!ReadFullyAt(result.fd, bytes.data(), bytes.size(), 0, got, error)) {
      return FileFailure(error, file, result.path);
    }
    bytes.resize(got);
    return {};
  }
  return FileFailure(ENOENT, file, path);
}

RunFailure StoreResult(const std::string& path, std::span<const uint8_t> bytes, int32_t file) {
  if (extra.stored) return FileFailure(EMFILE, file, path);
  if (token.empty()) token = NewToken();
  const std::string temporaryPath = path + ".tmp-" + token;
  const int fd =
      open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return FileFailure(errno, file, temporaryPath);
  // From here on the temporary file is the run's to remove, whatever happens.
  extra = {path, temporaryPath, file, true};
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
  if (extra.stored && !recordMustStay) (void)unlink(extra.temporaryPath.c_str());
  extra = ExtraResult{};
  for (int32_t i = 0; i < keptCount; ++i) {
    ResultFile& file = kept[static_cast<size_t>(i)];
    if (!recordMustStay && !file.temporaryName.empty()) (void)Unlink(file.temporaryName);
    close(file.fd);
    file = ResultFile{};
  }
  keptCount = 0;
  if (recordWritten && !recordMustStay) {
    (void)RemoveRecord();
    recordWritten = false;
  }
}

}  // namespace pcebg
