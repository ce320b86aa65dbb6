// The results of a run as one transaction: whatever ends the process, at whatever moment, each
// result name holds a whole file, and the results are all the earlier ones or all the new ones
// once the next run in the directory (or `pcebg --recover DIR`) has looked.
//
// A ResultSet begins with the output directory and a list of result names: each in the output
// directory (bmp.pal, bmp.set, bmp.map) or in a directory of its own (the PNG of --render FILE).
// Before the run creates its first result, it writes the commit record "pcebg.commit" in the
// output directory: a symbolic link whose target names the run's temporary names (a random token)
// and, for each result in the output directory, its name and the file that stands there. Each
// result is written under its temporary name beside its name. The commit checks every name, then
// exchanges each result with the file at its name, and only once every exchange has succeeded
// removes the earlier files (now under the temporary names) and the record. An exchange that the
// system refuses swaps back the ones made before. A run that finds a record finishes the commit
// when every exchange had been made, and swaps back and removes the temporary files otherwise,
// before it does anything else; the record names its results, so this needs no list.
//
// Where the file system has no symbolic links, or the record is too long for one, the record is a
// small file, renamed into place once whole; where the file system cannot exchange two names, the
// results are renamed over the earlier ones, and a later run finishes the renames. A result is
// never renamed over anything but a regular file or a symbolic link (a link is replaced, not
// followed), and nothing is removed that the run cannot tell it wrote.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "run/messages.h"

namespace pcebg {

class ResultSet {
 public:
  // The output directory, open as directory (AT_FDCWD: the current one; -1: none, for a set of
  // results at paths of their own), and its path as the messages name it (empty: the current
  // directory).
  ResultSet(int directory, std::string directoryPath);
  ~ResultSet();  // what was not committed is dropped (Abort)
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // The path of a file of the output directory, as the messages name it.
  std::string InDirectory(const std::string& name) const;

  // One more result, named `name` in the output directory; `file` is the number that a failure
  // about it reports.
  void AddName(const std::string& name, int32_t file);
  // One more result at any path (the PNG): its directory is opened here.
  [[nodiscard]] RunFailure AddPath(const std::string& path, int32_t file);

  // Every result name looked at before anything is written: a device, a pipe or a socket there
  // stops the run; what stands at each name goes into the record.
  [[nodiscard]] RunFailure LookAtNames();

  // Creates the file of the result `name` (of the output directory) under its temporary name,
  // open for reading and writing with the mode that a new file gets; the set keeps the
  // descriptor. The first result creates the record before it. A failure names `file`.
  [[nodiscard]] RunFailure Create(const std::string& name, int32_t file, int& fd);
  // The result `name`, created by Create, has been written whole.
  void Keep(const std::string& name);
  // Stores bytes as the result at `path` (of AddPath): created and written whole.
  [[nodiscard]] RunFailure Store(const std::string& path, std::span<const uint8_t> bytes);
  // Reads back a kept result (by its path as the messages name it); a failure names `file`.
  [[nodiscard]] RunFailure ReadPending(const std::string& path, int32_t file,
                                       std::vector<uint8_t>& bytes) const;

  // Puts every kept result in place, with the interrupts already held by the caller. Every name is
  // checked first: a directory there, a device, a pipe or a socket, or a file whose permission
  // bits grant no write, stops the run with all results as they were.
  [[nodiscard]] RunFailure Commit();

  // Drops the results that were not committed: every temporary file the run made, and the record,
  // unless a commit that could not be undone left them for the next run to finish.
  void Abort();

  // Finishes or undoes a commit that a run ended in the middle of, if the output directory holds a
  // record of one; a "pcebg.commit" that is no record of the tool's is reported and left alone.
  [[nodiscard]] RunFailure Recover();

 private:
  struct Result {
    int directory = -1;         // the output directory's descriptor, or ownDirectory
    int ownDirectory = -1;      // a directory opened for it, closed with the set
    bool recorded = false;      // in the output directory: the record names it
    size_t number = 0;          // its number in the record, or in the list when not recorded
    std::string name;           // in its directory
    std::string path;           // as the messages name it
    int32_t file = 0;           // what a failure about it reports
    uint64_t earlier = 0;       // the inode number at its name when the run began (0: none)
    std::string temporaryName;  // once created
    int fd = -1;
    bool kept = false;
  };
  enum class Put { kNot, kExchanged, kRenamed, kReplaced };

  Result* Find(const std::string& name);
  RunFailure WriteFirstRecord();
  RunFailure RecordFailure(int error) const;
  RunFailure CheckName(const Result& result, uint64_t& inode) const;
  bool TakeBack(size_t count, const std::vector<Put>& how) const;
  void Close(Result& result);

  int directory_;
  std::string directoryPath_;
  std::vector<Result> results_;
  std::string token_;
  bool recordWritten_ = false;   // the record is on the disk
  bool recordMustStay_ = false;  // a commit could not be undone: the next run finishes it
};

// A failure about a name at which a result cannot be put: a device, a pipe or a socket there.
RunFailure NotPlainFailure(int32_t file, const std::string& path);

}  // namespace pcebg
