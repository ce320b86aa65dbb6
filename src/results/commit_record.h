// The commit record "pcebg.commit" in the output directory, and the recovery of a commit that a
// run was ended in the middle of: what result_commit.cpp writes and a later run reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "run/messages.h"

namespace pcebg {

constexpr int32_t kMaxResults = 3;
constexpr const char* kNewRecordName = "pcebg.commit.new";  // a record on its way in
constexpr size_t kTokenDigits = 16;
constexpr size_t kRecordLimit = 256;

// The record: the run's token (the part of its temporary names) and, for each result, the inode
// number of the file at its name before the commit (0 for none), joined by ":".
struct CommitRecord {
  std::string token;
  std::array<uint64_t, kMaxResults> earlier{};
};

// 16 hexadecimal digits from the system's random source: a name that no other process holds.
std::string NewToken();

// A result's temporary name: beside it, so that an exchange stays in one directory.
std::string TemporaryName(const std::string& name, const std::string& runToken);

// Changes of the run's directory; each true when done (removing a missing name counts as done).
bool Unlink(const std::string& name);
bool Exchange(const std::string& from, const std::string& to);
bool Rename(const std::string& from, const std::string& to);

std::string CommitText(const std::string& token, const std::array<uint64_t, kMaxResults>& earlier,
                       int32_t count);
bool ParseRecord(const std::string& text, size_t count, CommitRecord& record);

// Writes the record as a symbolic link whose target is the text (one call: whole or not at all)
// or, where the file system has no symbolic links, as a small file. With replace, the record on
// the disk is replaced in one step (a new one beside it, renamed over it).
bool WriteRecord(const std::string& text, bool replace, int& error);

// 1 with the record's text, 0 when there is none, -1 with the error.
int ReadRecord(std::string& text, int& error);

RunFailure RecordFailure(int error);
RunFailure RemoveRecord();

}  // namespace pcebg
