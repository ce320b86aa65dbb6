// The commit record "pcebg.commit" in the output directory, and the names of the run's temporary
// files: what ResultSet writes before its first result and what a later run reads to finish or
// undo a commit (result_set.h tells how the commit works).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcebg {

// The commit record, in the output directory, and a record on its way in (a replacement, or a
// record written as a file), renamed over it when whole.
constexpr const char* kCommitRecordName = "pcebg.commit";
constexpr const char* kNewRecordName = "pcebg.commit.new";
constexpr size_t kTokenDigits = 16;

// The result names of a record of the old form (16 hexadecimal digits and three inode numbers).
constexpr const char* kDefaultResultNames[] = {"bmp.pal", "bmp.set", "bmp.map"};

// What the record says: the run's token (the part of its temporary names) and, for each result in
// the output directory, in the order of the commit, its name and the inode number of the file
// that stood at it before the commit (0 for none).
struct RecordedResult {
  std::string name;
  uint64_t earlier = 0;
};
struct CommitRecord {
  std::string token;
  std::vector<RecordedResult> results;
};

// 16 hexadecimal digits from the system's random source: a name that no other process holds.
std::string NewToken();

// A result's temporary name, beside it so that an exchange stays in one directory:
// "NAME.tmp-TOKEN", or where that is longer than a name may be, "pcebg.tmp-TOKEN-N" with the
// result's number in the record (counted from 0), so that every name that fits has one that fits.
std::string TemporaryName(const std::string& name, const std::string& token, size_t number);

// Whether a name in a directory is one of the run's own: the record, a record on its way in, or
// the form of a temporary name.
bool IsRunOwnName(std::string_view name);

// The record's text: the token, then for each result ":INODE=NAME", the name escaped so that
// ':', '%' and any byte that is not printable ASCII read as "%XX"; for the three default results
// in their order, the old form, ":INODE" each.
std::string RecordText(const CommitRecord& record);

// Reads a record's text (also the old form, as the three default names); false for a text that is
// no record the tool writes: a bad token, a bad number, a name that is not a plain name of the
// directory (empty, ".", "..", a '/', one of the run's own names), a name given twice.
bool ParseRecord(std::string_view text, CommitRecord& record);

// Writes the record in the directory: a symbolic link whose target is the text (made whole by one
// call); where the file system has no symbolic links or the text is too long for a link's
// target, a small file written under kNewRecordName and renamed into place, so that a record at
// kCommitRecordName is always whole. With replace, a record there is replaced in one step (a new
// one beside it, renamed over it). False with the error.
bool WriteRecord(int directory, const std::string& text, bool replace, int& error);

// What stands at a record's name: nothing, a record's text (of a symbolic link or a regular
// file), something else (a directory, a device, a file too long to be a record), or an error.
enum class RecordRead { kNone, kText, kOther, kError };
RecordRead ReadRecordAt(int directory, const char* name, std::string& text, int& error);

// Whether a text is the beginning of a record the tool writes (also empty): what a record written
// as a file holds when the run was ended while it wrote it.
bool IsRecordPrefix(std::string_view text);

}  // namespace pcebg
