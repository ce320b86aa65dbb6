// The results of a run: their names, their temporary files, the checks, the exchanges and the
// swap back on a refusal; the recovery of a killed run's commit is in result_recovery.cpp, the
// record's text in commit_record.cpp.
#include "results/result_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "results/commit_record.h"
#include "results/file_io.h"

namespace pcebg {
namespace {

bool CannotExchange(int error) { return error == EINVAL || error == ENOSYS; }

// The directory part of a path (with its slash; empty for none) and its last part.
void SplitPath(const std::string& path, std::string& directory, std::string& name) {
  const size_t slash = path.rfind('/');
  directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

RunFailure NotPlainFailure(int32_t file, const std::string& path) {
  RunFailure failure = Fail(Failure::kResultNotPlain, file, {path});
  failure.path = path;
  return failure;
}

ResultSet::ResultSet(int directory, std::string directoryPath)
    : directory_(directory), directoryPath_(std::move(directoryPath)) {}

ResultSet::~ResultSet() {
  Abort();
  for (const Result& result : results_) {
    if (result.ownDirectory >= 0) close(result.ownDirectory);
  }
}

std::string ResultSet::InDirectory(const std::string& name) const {
  return directoryPath_.empty() ? name : directoryPath_ + "/" + name;
}

void ResultSet::AddName(const std::string& name, int32_t file) {
  Result result;
  result.directory = directory_;
  result.recorded = true;
  for (const Result& other : results_) result.number += other.recorded ? 1 : 0;
  result.name = name;
  result.path = InDirectory(name);
  result.file = file;
  results_.push_back(std::move(result));
}

RunFailure ResultSet::AddPath(const std::string& path, int32_t file) {
  std::string directoryPart;
  std::string name;
  SplitPath(path, directoryPart, name);
  const std::string directory = directoryPart.empty() ? "." : directoryPart;
  const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileFailure(errno, file, directory);
  struct stat own {};
  struct stat output {};
  if (fstat(fd, &own) == 0 && fstat(directory_, &output) == 0 && SameFile(own, output)) {
    // Beside the other results: one of the output directory's, named by the record.
    close(fd);
    AddName(name, file);
    results_.back().path = path;
    return {};
  }
  Result result;
  result.directory = fd;
  result.ownDirectory = fd;
  result.number = results_.size();
  result.name = name;
  result.path = path;
  result.file = file;
  results_.push_back(std::move(result));
  return {};
}

RunFailure ResultSet::LookAtNames() {
  for (Result& result : results_) {
    struct stat info {};
    result.earlier = 0;
    if (fstatat(result.directory, result.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    result.earlier = static_cast<uint64_t>(info.st_ino);
    // A directory there is found by the commit, as a file that may not be replaced.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
      return NotPlainFailure(result.file, result.path);
    }
  }
  recordMustStay_ = false;
  return {};
}

ResultSet::Result* ResultSet::Find(const std::string& name) {
  for (Result& result : results_) {
    if (result.recorded && result.name == name) return &result;
  }
  return nullptr;
}

RunFailure ResultSet::RecordFailure(int error) const {
  return FileFailure(error, 0, InDirectory(kCommitRecordName));
}

RunFailure ResultSet::WriteFirstRecord() {
  // The record comes before the first temporary name, so that a later run finds every one.
  token_ = NewToken();
  CommitRecord record{token_, {}};
  for (const Result& result : results_) {
    if (result.recorded) record.results.push_back({result.name, result.earlier});
  }
  int error = 0;
  if (!WriteRecord(directory_, RecordText(record), false, error)) return RecordFailure(error);
  recordWritten_ = true;
  return {};
}

RunFailure ResultSet::Create(const std::string& name, int32_t file, int& fd) {
  fd = -1;
  Result* result = Find(name);
  if (result == nullptr) return FileFailure(EINVAL, file, InDirectory(name));
  if (!recordWritten_) {
    if (RunFailure failure = WriteFirstRecord()) return failure;
  }
  const std::string temporary = TemporaryName(result->name, token_, result->number);
  fd = openat(result->directory, temporary.c_str(),
              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return FileFailure(errno, file,
                       result->path.substr(0, result->path.size() - name.size()) + temporary);
  }
  // From here on the temporary file is the run's to remove, whatever happens.
  Close(*result);
  result->temporaryName = temporary;
  result->fd = fd;
  return {};
}

void ResultSet::Keep(const std::string& name) {
  if (Result* result = Find(name)) result->kept = result->fd >= 0;
}

RunFailure ResultSet::Store(const std::string& path, std::span<const uint8_t> bytes) {
  Result* result = nullptr;
  for (Result& candidate : results_) {
    if (candidate.path == path) result = &candidate;
  }
  if (result == nullptr) return FileFailure(EINVAL, 0, path);
  if (result->recorded && !recordWritten_) {
    if (RunFailure failure = WriteFirstRecord()) return failure;
  }
  if (token_.empty()) token_ = NewToken();
  const std::string temporary = TemporaryName(result->name, token_, result->number);
  const std::string temporaryPath = path.substr(0, path.size() - result->name.size()) + temporary;
  const int fd = openat(result->directory, temporary.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return FileFailure(errno, result->file, temporaryPath);
  Close(*result);
  result->temporaryName = temporary;
  int error = 0;
  size_t stored = 0;
  if (!WriteFullyAt(fd, bytes.data(), bytes.size(), 0, stored, error)) {
    close(fd);
    return FileFailure(error, result->file, path);
  }
  if (close(fd) != 0 && errno != EINTR) return FileFailure(errno, result->file, path);
  result->kept = true;
  return {};
}

RunFailure ResultSet::ReadPending(const std::string& path, int32_t file,
                                  std::vector<uint8_t>& bytes) const {
  for (const Result& result : results_) {
    if (result.path != path || !result.kept || result.fd < 0) continue;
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

RunFailure ResultSet::CheckName(const Result& result, uint64_t& inode) const {
  inode = 0;
  struct stat info {};
  if (fstatat(result.directory, result.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? RunFailure{} : FileFailure(errno, result.file, result.path);
  }
  inode = static_cast<uint64_t>(info.st_ino);
  if (S_ISLNK(info.st_mode)) return {};  // replaced, not followed
  if (S_ISDIR(info.st_mode)) return FileFailure(EISDIR, result.file, result.path);
  if (!S_ISREG(info.st_mode)) return NotPlainFailure(result.file, result.path);
  if ((info.st_mode & 0222) == 0) return FileFailure(EACCES, result.file, result.path);
  return {};
}

namespace {

// Puts a result from its temporary name in place, in a directory: exchanged with its earlier
// file where there is one, so that it can be swapped back; renamed over it where the file system
// cannot exchange two names. False with errno set when the system refuses.
bool PutAt(int directory, const char* from, const char* to, uint64_t earlier, bool& exchanged,
           bool& renamed) {
  const unsigned flags = earlier != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  exchanged = earlier != 0;
  renamed = earlier == 0;
  if (renameat2(directory, from, directory, to, flags) == 0) return true;
  if (!CannotExchange(errno) || renameat(directory, from, directory, to) != 0) return false;
  exchanged = false;
  return true;
}

}  // namespace

// Swaps back the first `count` results after a refusal; false if one cannot be (a result renamed
// over its earlier file, which is gone).
bool ResultSet::TakeBack(size_t count, const std::vector<Put>& how) const {
  bool whole = true;
  for (size_t i = count; i-- > 0;) {
    const Result& result = results_[i];
    const char* name = result.name.c_str();
    const char* temporary = result.temporaryName.c_str();
    const int at = result.directory;
    if (how[i] == Put::kExchanged) {
      whole = renameat2(at, temporary, at, name, RENAME_EXCHANGE) == 0 && whole;
    }
    if (how[i] == Put::kRenamed) whole = renameat(at, name, at, temporary) == 0 && whole;
    if (how[i] == Put::kReplaced) whole = false;
  }
  return whole;
}

RunFailure ResultSet::Commit() {
  std::vector<uint64_t> earlier(results_.size(), 0);
  bool changed = false;
  for (size_t i = 0; i < results_.size(); ++i) {
    if (!results_[i].kept) continue;
    if (RunFailure failure = CheckName(results_[i], earlier[i])) return failure;
    changed = changed || (results_[i].recorded && earlier[i] != results_[i].earlier);
  }
  // Another program changed a result name during the run: the record must name what is there.
  if (recordWritten_ && changed) {
    CommitRecord record{token_, {}};
    for (size_t i = 0; i < results_.size(); ++i) {
      const Result& result = results_[i];
      if (result.recorded) {
        record.results.push_back({result.name, result.kept ? earlier[i] : result.earlier});
      }
    }
    int error = 0;
    if (!WriteRecord(directory_, RecordText(record), true, error)) return RecordFailure(error);
  }
  std::vector<Put> how(results_.size(), Put::kNot);
  for (size_t i = 0; i < results_.size(); ++i) {
    const Result& result = results_[i];
    if (!result.kept) continue;
    bool exchanged = false;
    bool renamed = false;
    if (!PutAt(result.directory, result.temporaryName.c_str(), result.name.c_str(), earlier[i],
               exchanged, renamed)) {
      const int refusal = errno;
      // Nothing that allocates (and so could throw) comes before the swap back.
      recordMustStay_ = !TakeBack(i, how);
      return FileFailure(refusal, result.file, result.path);
    }
    how[i] = exchanged ? Put::kExchanged : renamed ? Put::kRenamed : Put::kReplaced;
  }
  // Every result is in place: the earlier files go, then the record.
  bool cleared = true;
  for (size_t i = 0; i < results_.size(); ++i) {
    Result& result = results_[i];
    if (how[i] == Put::kExchanged &&
        unlinkat(result.directory, result.temporaryName.c_str(), 0) != 0 && errno != ENOENT &&
        result.recorded) {
      cleared = false;
    }
    if (how[i] != Put::kNot) result.temporaryName.clear();
    Close(result);
    result.kept = false;
  }
  if (!recordWritten_) return {};
  if (cleared && unlinkat(directory_, kCommitRecordName, 0) == 0) {
    recordWritten_ = false;
  } else {
    recordMustStay_ = true;  // the results are in place; the next run removes what is left
  }
  return {};
}

void ResultSet::Close(Result& result) {
  if (result.fd >= 0) close(result.fd);
  result.fd = -1;
}

void ResultSet::Abort() {
  for (Result& result : results_) {
    Close(result);
    if (!result.temporaryName.empty() && !(recordMustStay_ && result.recorded)) {
      (void)unlinkat(result.directory, result.temporaryName.c_str(), 0);
    }
    result.temporaryName.clear();
    result.kept = false;
  }
  if (recordWritten_ && !recordMustStay_) (void)unlinkat(directory_, kCommitRecordName, 0);
  recordWritten_ = false;
}

}  // namespace pcebg
