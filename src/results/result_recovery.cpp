// The recovery of a commit that a run was ended in the middle of: the record read, and the commit
// finished when every exchange had been made, else swapped back, with the temporary files and
// the record removed. Only what the record proves the tool wrote is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "results/commit_record.h"
#include "results/result_set.h"
#include "run/interrupts.h"

namespace pcebg {
namespace {

// What stands at a name: whether anything does, its inode number, and whether it is a regular
// file or a symbolic link (which the recovery may rename, exchange or remove).
struct AtName {
  bool there = false;
  bool plain = false;
  bool directory = false;
  uint64_t inode = 0;
};

bool LookAt(int directory, const std::string& name, AtName& at) {
  struct stat info {};
  if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    at = AtName{};
    return errno == ENOENT;
  }
  at.there = true;
  at.plain = S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
  at.directory = S_ISDIR(info.st_mode);
  at.inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool SameNames(const CommitRecord& a, const CommitRecord& b) {
  if (a.token != b.token || a.results.size() != b.results.size()) return false;
  for (size_t i = 0; i < a.results.size(); ++i) {
    if (a.results[i].name != b.results[i].name) return false;
  }
  return true;
}

}  // namespace

RunFailure ResultSet::Recover() {
  const auto badRecord = [this](const char* name) {
    RunFailure failure = Fail(Failure::kBadCommitRecord);
    failure.path = InDirectory(name);
    return failure;
  };
  // A record on its way in when a run died: whole, or cut short while it was written as a file.
  std::string newText;
  int error = 0;
  const RecordRead newRead = ReadRecordAt(directory_, kNewRecordName, newText, error);
  if (newRead == RecordRead::kError) return FileFailure(error, 0, InDirectory(kNewRecordName));
  CommitRecord newRecord;
  const bool newWhole = newRead == RecordRead::kText && ParseRecord(newText, newRecord);
  if (newRead == RecordRead::kOther ||
      (newRead == RecordRead::kText && !newWhole && !IsRecordPrefix(newText))) {
    return badRecord(kNewRecordName);
  }
  std::string text;
  const RecordRead read = ReadRecordAt(directory_, kCommitRecordName, text, error);
  if (read == RecordRead::kError) return RecordFailure(error);
  CommitRecord record;
  if (read == RecordRead::kOther || (read == RecordRead::kText && !ParseRecord(text, record))) {
    return badRecord(kCommitRecordName);
  }
  const InterruptHold hold;  // the recovery runs to its end
  if (newRead != RecordRead::kNone && unlinkat(directory_, kNewRecordName, 0) != 0 &&
      errno != ENOENT) {
    return FileFailure(errno, 0, InDirectory(kNewRecordName));
  }
  if (read == RecordRead::kNone) return {};  // a first record that never got into place
  // A replacement that was whole but not yet renamed into place (no exchange comes before it)
  // names what stands at the result names now.
  if (newWhole && SameNames(newRecord, record)) record = newRecord;

  const size_t count = record.results.size();
  std::vector<std::string> temporary(count);
  std::vector<AtName> result(count);
  std::vector<AtName> left(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = record.results[i].name;
    const auto file = static_cast<int32_t>(i + 1);
    temporary[i] = TemporaryName(name, record.token, i);
    if (!LookAt(directory_, name, result[i])) return FileFailure(errno, file, InDirectory(name));
    if (!LookAt(directory_, temporary[i], left[i])) {
      return FileFailure(errno, file, InDirectory(temporary[i]));
    }
    // Nothing but a regular file or a link is renamed, exchanged or removed.
    for (const auto& [at, path] : {std::pair{result[i], name}, std::pair{left[i], temporary[i]}}) {
      if (at.directory) return FileFailure(EISDIR, file, InDirectory(path));
      if (at.there && !at.plain) return NotPlainFailure(file, InDirectory(path));
    }
  }
  // Which results were put in place: the file at the result's name is no longer the earlier one.
  std::vector<bool> put(count);
  bool everyOnePut = true;
  bool pastTheLast = false;  // an earlier file is gone: the commit had passed its last exchange
  for (size_t i = 0; i < count; ++i) {
    const uint64_t earlier = record.results[i].earlier;
    put[i] = earlier != 0 ? result[i].there && result[i].inode != earlier
                          : result[i].there && !left[i].there;
    everyOnePut = everyOnePut && put[i];
    pastTheLast = pastTheLast || (put[i] && earlier != 0 && !left[i].there);
  }
  const int at = directory_;
  for (size_t i = 0; i < count; ++i) {
    const char* name = record.results[i].name.c_str();
    const char* temp = temporary[i].c_str();
    bool done = true;
    if (everyOnePut || pastTheLast) {
      // Finish: the earlier files go, a result not yet renamed is renamed.
      if (left[i].there) {
        done = put[i] ? unlinkat(at, temp, 0) == 0 || errno == ENOENT
                      : renameat(at, temp, at, name) == 0;
      }
    } else if (put[i]) {
      // Undo: the earlier file back at its name, or no file where there was none.
      done = record.results[i].earlier != 0 ? renameat2(at, temp, at, name, RENAME_EXCHANGE) == 0
                                            : renameat(at, name, at, temp) == 0;
    }
    if (!done) return FileFailure(errno, static_cast<int32_t>(i + 1), InDirectory(name));
  }
  if (!everyOnePut && !pastTheLast) {
    for (size_t i = 0; i < count; ++i) {
      if (unlinkat(at, temporary[i].c_str(), 0) != 0 && errno != ENOENT) {
        return FileFailure(errno, static_cast<int32_t>(i + 1), InDirectory(temporary[i]));
      }
    }
  }
  if (unlinkat(at, kCommitRecordName, 0) != 0 && errno != ENOENT) return RecordFailure(errno);
  return {};
}

}  // namespace pcebg
