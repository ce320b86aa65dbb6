// Putting the results in place, so that whatever ends the process, at whatever moment, each
// result name holds a whole file, and the results are all the earlier ones or all the new ones
// once the next run in the directory (or `pcebg --recover DIR`) has looked.
//
// Before the run creates its first result, it writes the commit record "pcebg.commit": a
// symbolic link whose target names the run's temporary names (a random token) and the files
// that stand at the result names. Each result is written under its temporary name. The commit
// then exchanges each with the file at its result name, and only once every exchange has
// succeeded removes the earlier files (now under the temporary names) and the record. An
// exchange that the system refuses swaps back the ones made before. A run that finds a record
// finishes the commit when every exchange had been made, and swaps back and removes the
// temporary files otherwise, before it does anything else.
//
// Where the file system has no symbolic links the record is a small file; where it cannot
// exchange two names, the results are renamed over the earlier ones, and a later run finishes
// the renames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "run/messages.h"

namespace pcebg {

// The commit record, in the output directory.
constexpr const char* kCommitRecordName = "pcebg.commit";

// A result file of the run: written while the run works, put in place by CommitResults.
struct ResultFile {
  int fd = -1;       // open until the commit or until it is dropped
  std::string name;  // the result's name in the output directory
  std::string path;  // the same as the messages name it
  std::string temporaryName;
};

// Notes what stands at the result names when the run begins, before it creates anything: the
// inode number of each (0 for none), in the order of the commit.
void NoteEarlierResults(const std::array<uint64_t, 3>& inodes);

// Creates the file of a result named file.name (file.path for the messages) in the output
// directory under its temporary name, open for reading and writing, with the mode that a new
// file gets. The first one writes the commit record before it.
[[nodiscard]] RunFailure CreateResultFile(int32_t slot, ResultFile& file);

// Hands a result that has been written whole over to the commit.
void KeepResultFile(ResultFile file);

// Puts every kept result in place, with the interrupts already held by the caller. Every result
// name is checked first: a directory there, or a file whose permission bits grant no write,
// stops the run with all results as they were.
[[nodiscard]] RunFailure CommitResults();

// Drops the results that were not committed, and whatever names they have.
void DiscardResults();

// Reads back a result of this run that waits for CommitResults (by its path as the messages name
// it). A failure names the given file number.
[[nodiscard]] RunFailure ReadPendingResult(const std::string& path, int32_t file,
                                           std::vector<uint8_t>& bytes);

// Stores bytes as one more result of the run, at any path (the PNG of --render and --reverse):
// written under a temporary name beside path, put in place by CommitResults after the other
// results have been exchanged and before the earlier ones are removed, and swapped back with
// them if it is refused. The commit record does not name it: a run killed in the middle of its
// commit may leave the temporary file, and the earlier file at path. A failure names the given
// file number.
[[nodiscard]] RunFailure StoreResult(const std::string& path, std::span<const uint8_t> bytes,
                                     int32_t file);

// Finishes or undoes a commit that a run ended in the middle of, if the output directory holds a
// record of one; `names` are the result names, in the order in which they are committed.
[[nodiscard]] RunFailure RecoverCommit(std::span<const char* const> names);

}  // namespace pcebg
