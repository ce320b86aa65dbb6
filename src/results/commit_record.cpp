// The commit record's text, its writing and reading, and the run's temporary names.
#include "results/commit_record.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "results/file_io.h"

namespace pcebg {
namespace {

constexpr std::string_view kTemporaryPart = ".tmp-";
constexpr std::string_view kShortTemporaryStart = "pcebg.tmp-";
// Longer texts are written as a file: every file system that has symbolic links takes a target
// this long, and it holds the three results many times over.
constexpr size_t kLinkTextLimit = 1024;
// No record the tool writes is longer: one result name of the longest form for each of many
// thousand results.
constexpr size_t kFileTextLimit = 4 << 20;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsToken(std::string_view text) {
  if (text.size() != kTokenDigits) return false;
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// A byte that stands for itself in the record's text.
bool IsPlainByte(unsigned char c) { return c > ' ' && c < 0x7f && c != ':' && c != '%'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view text, std::string& name) {
  name.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (!IsPlainByte(static_cast<unsigned char>(c))) return false;
      name.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (IsPlainByte(byte) || byte == 0) return false;  // one spelling for every name
    name.push_back(static_cast<char>(byte));
    i += 2;
  }
  return true;
}

// A name that a record may give: a plain name of the output directory, not the run's own.
bool IsResultName(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string::npos && !IsRunOwnName(name);
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  return problem == std::errc() && end == text.data() + text.size();
}

bool NoSymbolicLinks(int error) { return error == EPERM || error == EOPNOTSUPP; }

// Writes the text as a regular file under name, new (a kill while it is written leaves a file that
// IsRecordPrefix takes for the tool's).
bool WriteRecordFile(int directory, const char* name, const std::string& text, int& error) {
  const int fd =
      openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  size_t done = 0;
  bool whole =
      WriteFullyAt(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, done, error);
  if (close(fd) != 0 && whole && errno != EINTR) {
    error = errno;
    whole = false;
  }
  if (!whole) (void)unlinkat(directory, name, 0);
  return whole;
}

// Puts the record written under kNewRecordName in place.
bool RenameNewRecord(int directory, int& error) {
  if (renameat(directory, kNewRecordName, directory, kCommitRecordName) == 0) return true;
  error = errno;
  (void)unlinkat(directory, kNewRecordName, 0);
  return false;
}

}  // namespace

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

std::string TemporaryName(const std::string& name, const std::string& token, size_t number) {
  if (name.size() + kTemporaryPart.size() + token.size() <= NAME_MAX) {
    return name + std::string(kTemporaryPart) + token;
  }
  return std::string(kShortTemporaryStart) + token + "-" + std::to_string(number);
}

bool IsRunOwnName(std::string_view name) {
  if (name == kCommitRecordName || name == kNewRecordName) return true;
  // NAME.tmp-TOKEN, and pcebg.tmp-TOKEN-N.
  if (name.size() > kTemporaryPart.size() + kTokenDigits &&
      name.substr(name.size() - kTokenDigits - kTemporaryPart.size(), kTemporaryPart.size()) ==
          kTemporaryPart &&
      IsToken(name.substr(name.size() - kTokenDigits))) {
    return true;
  }
  if (name.substr(0, kShortTemporaryStart.size()) != kShortTemporaryStart) return false;
  const std::string_view rest = name.substr(kShortTemporaryStart.size());
  uint64_t number = 0;
  return rest.size() > kTokenDigits + 1 && IsToken(rest.substr(0, kTokenDigits)) &&
         rest[kTokenDigits] == '-' && ParseNumber(rest.substr(kTokenDigits + 1), number);
}

std::string RecordText(const CommitRecord& record) {
  std::string text = record.token;
  // The three default results in their order take the old form, which names none: at about 45
  // bytes it stays within the inode of a file system that keeps short link targets there (ext4
  // below 60 bytes), where a longer target costs a block to allocate and free, a tenth of a run.
  const bool defaults =
      record.results.size() == std::size(kDefaultResultNames) &&
      std::equal(
          record.results.begin(), record.results.end(), std::begin(kDefaultResultNames),
          [](const RecordedResult& result, const char* name) { return result.name == name; });
  for (const RecordedResult& result : record.results) {
    text += ':';
    text += std::to_string(result.earlier);
    if (defaults) continue;
    text += '=';
    for (const char c : result.name) {
      const auto byte = static_cast<unsigned char>(c);
      if (IsPlainByte(byte)) {
        text.push_back(c);
      } else {
        text.push_back('%');
        text.push_back("0123456789ABCDEF"[byte >> 4]);
        text.push_back("0123456789ABCDEF"[byte & 15]);
      }
    }
  }
  return text;
}

bool ParseRecord(std::string_view text, CommitRecord& record) {
  record = CommitRecord{};
  if (text.size() < kTokenDigits || !IsToken(text.substr(0, kTokenDigits))) return false;
  record.token = std::string(text.substr(0, kTokenDigits));
  std::string_view rest = text.substr(kTokenDigits);
  bool named = false;
  while (!rest.empty()) {
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    const size_t equals = field.find('=');
    RecordedResult result;
    if (!ParseNumber(field.substr(0, equals), result.earlier)) return false;
    if (record.results.empty()) named = equals != std::string_view::npos;
    if (named != (equals != std::string_view::npos)) return false;
    if (named && (!Unescape(field.substr(equals + 1), result.name) || !IsResultName(result.name))) {
      return false;
    }
    for (const RecordedResult& other : record.results) {
      if (named && other.name == result.name) return false;
    }
    record.results.push_back(std::move(result));
  }
  if (named) return true;
  // The old form: the three default results, in their order.
  if (record.results.size() != std::size(kDefaultResultNames)) return false;
  for (size_t i = 0; i < record.results.size(); ++i)
    record.results[i].name = kDefaultResultNames[i];
  return true;
}

bool IsRecordPrefix(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i < kTokenDigits ? !IsHexDigit(static_cast<char>(c)) : (c <= ' ' || c >= 0x7f)) {
      return false;
    }
  }
  return true;
}

bool WriteRecord(int directory, const std::string& text, bool replace, int& error) {
  const bool asLink = text.size() <= kLinkTextLimit;
  if (asLink && !replace) {
    if (symlinkat(text.c_str(), directory, kCommitRecordName) == 0) return true;
    if (!NoSymbolicLinks(errno)) {
      error = errno;
      return false;
    }
  }
  if (asLink && replace) {
    if (symlinkat(text.c_str(), directory, kNewRecordName) == 0) {
      return RenameNewRecord(directory, error);
    }
    if (!NoSymbolicLinks(errno)) {
      error = errno;
      return false;
    }
  }
  return WriteRecordFile(directory, kNewRecordName, text, error) &&
         RenameNewRecord(directory, error);
}

RecordRead ReadRecordAt(int directory, const char* name, std::string& text, int& error) {
  struct stat info {};
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return RecordRead::kNone;
    error = errno;
    return RecordRead::kError;
  }
  if (S_ISLNK(info.st_mode)) {
    std::string buffer(kLinkTextLimit + 1, '\0');
    const ssize_t n = readlinkat(directory, name, buffer.data(), buffer.size());
    if (n < 0) {
      error = errno;
      return RecordRead::kError;
    }
    if (static_cast<size_t>(n) > kLinkTextLimit) return RecordRead::kOther;
    text.assign(buffer.data(), static_cast<size_t>(n));
    return RecordRead::kText;
  }
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kFileTextLimit) {
    return RecordRead::kOther;
  }
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return RecordRead::kError;
  }
  std::string buffer(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  const bool read =
      ReadFullyAt(fd, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), 0, got, error);
  close(fd);
  if (!read) return RecordRead::kError;
  text.assign(buffer.data(), got);
  return RecordRead::kText;
}

}  // namespace pcebg
