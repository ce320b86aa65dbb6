// BinaryFile: the file access of all passes, through the four numbered file slots of a run.
//
// A BinaryFile keeps the whole content of its file in memory while it is open, so that a run
// makes a few dozen system calls however many transfers the passes make: opening loads the file,
// closing stores what was written. Every read therefore sees every earlier write through the
// same open file, and bytes at or beyond the end read as 0.
//
// Transfers move 1 or 2 bytes (ReadNext, ReadAt, WriteNext, WriteAt), or a block of bytes
// (ReadBlockAt, WriteBlockAt, WriteBlockNext) exactly as that many single-byte transfers would.
// The passes use nothing else: the rules at the end of a file and for the position are here.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reduction/conversion_types.h"
#include "run/messages.h"

namespace pcebg {

class ResultSet;

// How a slot's file is opened. A working file must be a regular file with no other name: a
// symbolic link, a second hard link, a device or a pipe at its name is refused, never written
// through.
enum class OpenMode {
  kWorking,         // the named file, emptied: it ends up holding exactly what this run writes
  kWorkingChecked,  // as kWorking; its length and checksum are kept for kWorkingReload
  kWorkingReload,   // the named file as it is, to read back what this run wrote into it; it must
                    // give back exactly what was stored through kWorkingChecked
  kResult,          // a new file under a temporary name, made and put in place by the run's
                    // ResultSet (RunFiles::UseResults)
  kMemory,          // bytes handed over by the caller, kept in the slot when it is closed
};

// Where the run's named files live: on the disk, or in memory only (the conversion in memory).
enum class Storage { kDisk, kMemory };

struct BinaryFile {
  std::vector<uint8_t> bytes;  // the content as this run sees it
  uint32_t position = 0;
  bool isOpen = false;
  bool written = false;  // something was written since the file was opened
  OpenMode mode = OpenMode::kMemory;
  int fd = -1;
  int64_t sizeOnDisk = 0;  // a working file's size when it was opened
  std::string name;        // the file's name in the run's directory
  std::string path;        // the same as the messages name it

  // Reads n bytes (1 or 2, little-endian) at the position. Bytes at or beyond the end are given
  // as 0, and the position moves on only by the bytes that the file supplied.
  uint16_t ReadNext(int32_t n) {
    const auto size = static_cast<uint32_t>(bytes.size());
    uint16_t value = 0;
    for (int32_t i = 0; i < n && position < size; ++i) {
      value |= static_cast<uint16_t>(bytes[position] << (8 * i));
      ++position;
    }
    return value;
  }
  uint16_t ReadAt(uint32_t offset, int32_t n) {
    position = offset;
    return ReadNext(n);
  }

  // Writes the low n bytes (1 or 2) of value at the position, low byte first, and moves the
  // position on by n. A write past the end makes the file longer; a gap reads as zeros.
  void WriteNext(int32_t n, uint16_t value) {
    const uint32_t end = position + static_cast<uint32_t>(n);
    if (end > bytes.size()) bytes.resize(end);
    for (int32_t i = 0; i < n; ++i) bytes[position + i] = static_cast<uint8_t>(value >> (8 * i));
    position = end;
    written = true;
  }
  void WriteAt(uint32_t offset, int32_t n, uint16_t value) {
    position = offset;
    WriteNext(n, value);
  }

  // Reads out.size() bytes from offset on, as that many single-byte reads would: bytes at or
  // beyond the end are 0, and the position moves to offset plus the bytes that the file supplied.
  void ReadBlockAt(uint32_t offset, std::span<uint8_t> out);

  // Writes the bytes from offset on (or from the position on), as that many single-byte writes
  // would: the file grows to hold them, and the position moves to the byte after the last.
  void WriteBlockAt(uint32_t offset, std::span<const uint8_t> block);
  void WriteBlockNext(std::span<const uint8_t> block) { WriteBlockAt(position, block); }
};

// The files of one run: its four file slots, where its named files live (on the disk, in the
// run's directory, or in memory only, for the conversion in memory), and what a checked working
// file held when it was stored.
class RunFiles {
 public:
  explicit RunFiles(Storage storage = Storage::kDisk) : storage_(storage) {}
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles() { Abandon(); }

  // The file in a slot (1..4).
  BinaryFile& operator[](FileSlot slot) { return slots_[static_cast<size_t>(slot)]; }

  // The directory in which the run's named files live on the disk: open as fd (-1: the current
  // directory), and its path as the messages name it (empty: the current directory).
  void SetDirectory(int fd, const std::string& path);
  // The path of a file of the run's directory, as the messages name it.
  std::string InDirectory(const std::string& name) const;

  // Opens the file `name` of the run's directory in the slot with its position at 0. sizeHint
  // is the size the file will reach, so that its buffer is allocated once.
  [[nodiscard]] RunFailure Open(FileSlot slot, const std::string& name, OpenMode mode,
                                uint32_t sizeHint);

  // Gives a slot a file that lives only in memory, with the given bytes (for the tests of the
  // passes); closing it keeps its bytes in the slot for the caller to read.
  void OpenMemory(FileSlot slot, std::vector<uint8_t> bytes);

  // Stores what was written and releases the file; an empty slot is left alone.
  [[nodiscard]] RunFailure Close(FileSlot slot);

  // Closes every slot; the first failure is reported.
  [[nodiscard]] RunFailure CloseAll();

  // Closes every slot without storing anything (after a failure, what is in memory is dropped).
  // A result's descriptor and temporary file are its ResultSet's, which drops them.
  void Abandon();

  // The results that kResult files are created in and handed to (none: such an open fails); the
  // set outlives the files opened with it.
  void UseResults(ResultSet* results) { results_ = results; }

  // The bytes of a named file of a run in memory, taken out of the store; empty if there is none.
  std::vector<uint8_t> TakeMemoryFile(const std::string& name);

 private:
  // A named file of a run in memory.
  struct MemoryFile {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // What a checked working file held when it was stored, for the read back of the second stage.
  struct StoredContent {
    std::string name;
    size_t size = 0;
    uint64_t checksum = 0;
  };

  MemoryFile& MemoryFileNamed(const std::string& name);
  RunFailure OpenOnDisk(BinaryFile& file, FileSlot slot);
  RunFailure Reload(BinaryFile& file, FileSlot slot, int64_t size);
  RunFailure CloseOnDisk(BinaryFile& file, FileSlot slot);

  std::array<BinaryFile, kFileSlots + 1> slots_;  // index 0 unused
  Storage storage_;
  int directory_ = AT_FDCWD;
  std::string directoryPath_;
  ResultSet* results_ = nullptr;
  std::vector<MemoryFile> memoryFiles_;
  StoredContent stored_;
};

}  // namespace pcebg
