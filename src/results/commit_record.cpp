// The commit record and the recovery of an interrupted commit.
#include "results/commit_record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "results/binary_file.h"
#include "results/file_io.h"
#include "results/result_commit.h"
#include "run/interrupts.h"

namespace pcebg {
namespace {

int Directory() { return RunDirectoryFd(); }

}  // namespace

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
  // Hexadecimal digits, padded with zeros to the token's length.
  std::array<char, kTokenDigits> digits;
  char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  std::string token(kTokenDigits - static_cast<size_t>(end - digits.data()), '0');
  token.append(digits.data(), end);
  return token;
}

bool Unlink(const std::string& name) {
  return unlinkat(Directory(), name.c_str(), 0) == 0 || errno == ENOENT;
}

namespace {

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

}  // namespace

bool WriteRecord(const std::string& text, bool replace, int& error) {
  if (!replace) return WriteRecordAs(kCommitRecordName, text, error);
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

std::string CommitText(const std::string& token, const std::array<uint64_t, kMaxResults>& earlier,
                       int32_t count) {
  std::string text = token;
  for (int32_t i = 0; i < count; ++i) {
    text += ':';
    text += std::to_string(earlier[static_cast<size_t>(i)]);
  }
  return text;
}

bool ParseRecord(const std::string& text, size_t count, CommitRecord& record) {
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

RunFailure RecoverCommit(std::span<const char* const> names) {
  std::string text;
  int error = 0;
  const int found = ReadRecord(text, error);
  if (found == 0) return {};
  if (found < 0) return RecordFailure(error);
  const InterruptHold hold;  // the recovery runs to its end
  CommitRecord record;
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
