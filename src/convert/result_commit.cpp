// The commit of the results: temporary names, the commit record, the exchanges, and the
// recovery of a commit that a run ended in the middle of.
#include "result_commit.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "binary_file.h"
#include "file_io.h"
#include "interrupts.h"

namespace pcebg {
namespace {

constexpr int32_t kMaxResults = 3;
constexpr const char* kNewRecordName = "pcebg.commit.new";  // a record on its way in
constexpr size_t kTokenDigits = 16;
constexpr size_t kRecordLimit = 256;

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

std::string TemporaryName(const std::string& name, const std::string& runToken) {
  return name + ".tmp-" + runToken;
}

// 16 hexadecimal digits from the system's random source: a name that no other process holds.
std::string NewToken() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
    // Early in a boot the pool may not be ready: the time and the process still make a name
    // that no other run in the directory holds at the same moment (those wait for the lock).
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ull ^
            static_cast<uint64_t>(getpid());
  }
  std::array<char, kTokenDigits + 1> digits{};
  std::snprintf(digits.data(), digits.size(), "%016llx", static_cast<unsigned long long>(value));
  return digits.data();
}

bool Unlink(const std::string& name) {
  return unlinkat(Directory(), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool NoSymbolicLinks(int error) { return error == EPERM || error == EOPNOTSUPP; }

// Writes a record under name: a symbolic link, made whole by one call; where the file system has
// no symbolic links, a small file (a kill while it is written leaves it empty or short, which a
// later run takes for a record of nothing).
bool WriteRecordAs(const char* name, const std::string& text, int& error) {
  if (symlinkat(text.c_str(), Directory(), name) == 0) return true;
  if (!NoSymbolicLinks(errno)) {
    error = errno;
    return false;
  }
  const int fd =
      openat(Directory(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  size_t done = 0;
  bool whole =
      WriteFullyAt(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, done, error);
  if (close(fd) != 0 && whole) {
    error = errno;
    whole = false;
  }
  return whole;
}

// Writes the record, or replaces the one on the disk in one step.
bool WriteRecord(const std::string& text, int& error) {
  if (!recordWritten) {
    if (!WriteRecordAs(kCommitRecordName, text, error)) return false;
    recordWritten = true;
    return true;
  }
  if (!WriteRecordAs(kNewRecordName, text, error)) {
    // One left by a run that died between writing it and putting it in place.
    if (error != EEXIST || !Unlink(kNewRecordName) || !WriteRecordAs(kNewRecordName, text, error)) {
      return false;
    }
  }
  if (renameat(Directory(), kNewRecordName, Directory(), kCommitRecordName) != 0) {
    error = errno;
    (void)unlinkat(Directory(), kNewRecordName, 0);
    return false;
  }
  return true;
}

// 1 with the record's text, 0 when there is none, -1 with the error.
int ReadRecord(std::string& text, int& error) {
  std::array<char, kRecordLimit> buffer{};
  const ssize_t n = readlinkat(Directory(), kCommitRecordName, buffer.data(), buffer.size());
  if (n >= 0) {
    text.assign(buffer.data(), static_cast<size_t>(n));
    return 1;
  }
  if (errno == ENOENT) return 0;
  if (errno != EINVAL) {
    error = errno;
    return -1;
  }
  // Not a symbolic link: a record written as a file.
  const int fd =
      openat(Directory(), kCommitRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info {};
  size_t got = 0;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      ReadFullyAt(fd, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), 0, got, error)) {
    text.assign(buffer.data(), got);
  }
  close(fd);
  return 1;
}

// The record: the run's token and, for each result, the inode number of the file at its name
// before the commit (0 for none), joined by ":".
struct Record {
  std::string token;
  std::array<uint64_t, kMaxResults> earlier{};
};

std::string CommitText(const std::array<uint64_t, kMaxResults>& earlier, int32_t count) {
  std::string text = token;
  for (int32_t i = 0; i < count; ++i) text += ":" + std::to_string(earlier[static_cast<size_t>(i)]);
  return text;
}

bool ParseRecord(const std::string& text, size_t count, Record& record) {
  if (text.size() < kTokenDigits || count > kMaxResults) return false;
  for (size_t i = 0; i < kTokenDigits; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  record.token = text.substr(0, kTokenDigits);
  const char* at = text.data() + kTokenDigits;
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < count; ++i) {
    if (at == end || *at != ':') return false;
    const auto [next, problem] = std::from_chars(at + 1, end, record.earlier[i]);
    if (problem != std::errc()) return false;
    at = next;
  }
  return at == end;
}

RunFailure RecordFailure(int error) {
  return FileFailure(error, 0, InRunDirectory(kCommitRecordName));
}

RunFailure RemoveRecord() {
  if (unlinkat(Directory(), kCommitRecordName, 0) != 0 && errno != ENOENT) {
    return RecordFailure(errno);
  }
  return {};
}

bool Exchange(const std::string& from, const std::string& to) {
  return renameat2(Directory(), from.c_str(), Directory(), to.c_str(), RENAME_EXCHANGE) == 0;
}

bool Rename(const std::string& from, const std::string& to) {
  return renameat(Directory(), from.c_str(), Directory(), to.c_str()) == 0;
}

bool CannotExchange(int error) { return error == EINVAL || error == ENOSYS; }

bool PutInPlace(const ResultFile& file, uint64_t earlier, Put& how) {
  const int directory = Directory();
  const char* from = file.temporaryName.c_str();
  const char* to = file.name.c_str();
  const unsigned flags = earlier != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(directory, from, directory, to, flags) == 0) {
    how = earlier != 0 ? Put::kExchanged : Put::kRenamed;
    return true;
  }
  if (!CannotExchange(errno) || renameat(directory, from, directory, to) != 0) return false;
  how = earlier != 0 ? Put::kReplaced : Put::kRenamed;
  return true;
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
  const char* from = extra.temporaryPath.c_str();
  const char* to = extra.path.c_str();
  const unsigned flags = earlier != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0) {
    how = earlier != 0 ? Put::kExchanged : Put::kRenamed;
    return true;
  }
  if (!CannotExchange(errno) || rename(from, to) != 0) return false;
  how = earlier != 0 ? Put::kReplaced : Put::kRenamed;
  return true;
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
    if (!WriteRecord(CommitText(earlierFiles, kMaxResults), error)) return RecordFailure(error);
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
      !WriteRecord(CommitText(earlier, kMaxResults), error)) {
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

RunFailure RecoverCommit(std::span<const char* const> names) {
  std::string text;
  int error = 0;
  const int found = ReadRecord(text, error);
  if (found == 0) return {};
  if (found < 0) return RecordFailure(error);
  const InterruptHold hold;  // the recovery runs to its end
  Record record;
  const size_t count = std::min(names.size(), static_cast<size_t>(kMaxResults));
  // A record that cannot be read was cut short while it was written, before anything it names.
  if (!ParseRecord(text, count, record)) return RemoveRecord();
  std::array<std::string, kMaxResults> temporary;
  for (size_t i = 0; i < count; ++i) temporary[i] = TemporaryName(names[i], record.token);
  (void)Unlink(kNewRecordName);  // a record on its way in when the run died
  // Which results were put in place: the file at the result's name is no longer the earlier one.
  std::array<bool, kMaxResults> put{};
  std::array<bool, kMaxResults> temporaryThere{};
  bool everyOnePut = true;
  bool pastTheLast = false;  // an earlier file is gone: the commit had passed its last exchange
  for (size_t i = 0; i < count; ++i) {
    struct stat info {};
    temporaryThere[i] = fstatat(Directory(), temporary[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    const bool resultThere = fstatat(Directory(), names[i], &info, AT_SYMLINK_NOFOLLOW) == 0;
    const uint64_t earlier = record.earlier[i];
    put[i] = earlier != 0 ? resultThere && static_cast<uint64_t>(info.st_ino) != earlier
                          : resultThere && !temporaryThere[i];
    everyOnePut = everyOnePut && put[i];
    pastTheLast = pastTheLast || (put[i] && earlier != 0 && !temporaryThere[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<int32_t>(i + 1);
    const std::string name = names[i];
    bool done = true;
    if (everyOnePut || pastTheLast) {
      // Finish: the earlier files go, a result not yet renamed is renamed.
      if (temporaryThere[i]) done = put[i] ? Unlink(temporary[i]) : Rename(temporary[i], name);
    } else if (put[i]) {
      // Undo: the earlier file back at its name, or no file where there was none.
      done = record.earlier[i] != 0 ? Exchange(temporary[i], name) : Rename(name, temporary[i]);
    }
    if (!done) return FileFailure(errno, slot, InRunDirectory(name));
  }
  if (!everyOnePut && !pastTheLast) {
    for (size_t i = 0; i < count; ++i) {
      if (!Unlink(temporary[i])) {
        return FileFailure(errno, static_cast<int32_t>(i + 1), InRunDirectory(temporary[i]));
      }
    }
  }
  return RemoveRecord();
}

}  // namespace pcebg
