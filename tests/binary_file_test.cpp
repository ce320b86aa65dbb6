// BinaryFile: transfers, the rules at the end of a file, and files on the disk.
#include "results/binary_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "results/result_set.h"

#include "test_support.h"

namespace pcebg::test {
namespace {

TEST(BinaryFileTest, read_at_the_last_byte_gives_it_as_the_low_byte) {
  pcebg::RunFiles files;
  files.OpenMemory(kSlot1, {0x11, 0x22, 0x33});
  EXPECT_EQ(files[kSlot1].ReadAt(0, 2), 0x2211);
  EXPECT_EQ(files[kSlot1].position, 2u);
  EXPECT_EQ(files[kSlot1].ReadNext(2), 0x0033);
  EXPECT_EQ(files[kSlot1].position, 3u);  // moved by the one byte the file supplied
  EXPECT_EQ(files[kSlot1].ReadNext(2), 0);
  EXPECT_EQ(files[kSlot1].position, 3u);
  EXPECT_EQ(files[kSlot1].ReadNext(1), 0);
  files.Abandon();
}

TEST(BinaryFileTest, read_past_end_gives_zeros_and_keeps_the_position) {
  pcebg::RunFiles files;
  files.OpenMemory(kSlot2, {1, 2});
  EXPECT_EQ(files[kSlot2].ReadAt(1000, 2), 0);
  EXPECT_EQ(files[kSlot2].position, 1000u);
  EXPECT_EQ(files[kSlot2].ReadAt(1, 1), 2);
  files.Abandon();
}

TEST(BinaryFileTest, reads_see_every_earlier_write) {
  pcebg::RunFiles files;
  files.OpenMemory(kSlot3, {});
  files[kSlot3].WriteNext(2, 0xBEEF);
  files[kSlot3].WriteNext(1, 0x7F);
  files[kSlot3].WriteAt(1, 2, 0x1234);  // over the high byte of the first word
  EXPECT_EQ(files[kSlot3].position, 3u);
  EXPECT_EQ(files[kSlot3].ReadAt(0, 2), 0x34EF);
  EXPECT_EQ(files[kSlot3].ReadNext(1), 0x12);
  EXPECT_EQ(files[kSlot3].bytes.size(), 3u);
  files[kSlot3].WriteAt(5, 1, 9);  // past the end: the gap reads as zeros
  EXPECT_EQ(files[kSlot3].ReadAt(3, 2), 0);
  EXPECT_EQ(files[kSlot3].ReadAt(5, 1), 9);
  files.Abandon();
}

TEST(BinaryFileTest, working_files_hold_exactly_what_the_run_wrote) {
  pcebg::RunFiles files;
  TempDir dir;
  WriteFileBytes(dir / "w", std::vector<uint8_t>(100, 0xEE));
  ASSERT_FALSE(files.Open(kSlot2, dir / "w", OpenMode::kWorking, 16));
  files[kSlot2].WriteNext(2, 0x0201);
  ASSERT_FALSE(files.Close(kSlot2));
  EXPECT_EQ(ReadFileBytes(dir / "w"), (std::vector<uint8_t>{1, 2}));
  ASSERT_FALSE(files.Open(kSlot1, dir / "w", OpenMode::kWorkingReload, 16));
  EXPECT_EQ(files[kSlot1].ReadAt(0, 2), 0x0201);
  ASSERT_FALSE(files.Close(kSlot1));
  EXPECT_FALSE(files.Close(kSlot4));  // an empty slot is left alone
}

TEST(BinaryFileTest, results_appear_only_when_committed) {
  pcebg::RunFiles files;
  TempDir dir;
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  files.SetDirectory(directory, dir.path());
  ResultSet results(directory, dir.path());
  results.AddName("r", 1);
  files.UseResults(&results);
  WriteFileBytes(dir / "r", {9, 9, 9});
  ASSERT_FALSE(files.Open(kSlot3, "r", OpenMode::kResult, 4));
  files[kSlot3].WriteNext(1, 5);
  ASSERT_FALSE(files.Close(kSlot3));
  EXPECT_EQ(ReadFileBytes(dir / "r"), (std::vector<uint8_t>{9, 9, 9}));
  // The commit record, the result and its temporary file.
  EXPECT_EQ(ListDirectory(dir.path()).size(), 3u);
  ASSERT_FALSE(results.Commit());
  EXPECT_EQ(ReadFileBytes(dir / "r"), (std::vector<uint8_t>{5}));
  EXPECT_EQ(ListDirectory(dir.path()), (std::vector<std::string>{"r"}));

  ASSERT_FALSE(files.Open(kSlot3, "r", OpenMode::kResult, 4));
  files[kSlot3].WriteNext(1, 6);
  ASSERT_FALSE(files.Close(kSlot3));
  results.Abort();
  EXPECT_EQ(ListDirectory(dir.path()), (std::vector<std::string>{"r"}));
  EXPECT_EQ(ReadFileBytes(dir / "r"), (std::vector<uint8_t>{5}));
  close(directory);
}

TEST(BinaryFileTest, a_working_file_read_back_must_give_what_was_stored) {
  pcebg::RunFiles files;
  TempDir dir;
  ASSERT_FALSE(files.Open(kSlot4, dir / "k", OpenMode::kWorkingChecked, 4));
  files[kSlot4].WriteNext(2, 0x0201);
  ASSERT_FALSE(files.Close(kSlot4));
  ASSERT_FALSE(files.Open(kSlot1, dir / "k", OpenMode::kWorkingReload, 4));
  EXPECT_EQ(files[kSlot1].ReadAt(0, 2), 0x0201);
  ASSERT_FALSE(files.Close(kSlot1));
  WriteFileBytes(dir / "k", {1, 3});  // changed between the stages
  EXPECT_EQ(files.Open(kSlot1, dir / "k", OpenMode::kWorkingReload, 4).failure,
            Failure::kReadBackMismatch);
  files.Abandon();
  ASSERT_EQ(unlink((dir / "k").c_str()), 0);  // removed between the stages
  EXPECT_EQ(files.Open(kSlot1, dir / "k", OpenMode::kWorkingReload, 4).failure,
            Failure::kReadBackMismatch);
  files.Abandon();
}

TEST(BinaryFileTest, host_errors_map_to_the_messages) {
  const std::vector<std::pair<int, Failure>> cases = {
      {ENOENT, Failure::kPathNotFound},
      {ENOTDIR, Failure::kPathNotFound},
      {EACCES, Failure::kPathFileAccessError},
      {EPERM, Failure::kPathFileAccessError},
      {EROFS, Failure::kPathFileAccessError},
      {EISDIR, Failure::kPathFileAccessError},
      {ENAMETOOLONG, Failure::kBadFileName},
      {EWOULDBLOCK, Failure::kPermissionDenied},
      {ENOSPC, Failure::kDiskFull},
      {EDQUOT, Failure::kDiskFull},
      {EFBIG, Failure::kDiskFull},
      {EMFILE, Failure::kTooManyFiles},
  };
  for (const auto& [error, failure] : cases) EXPECT_EQ(FailureOfErrno(error), failure) << error;
}

}  // namespace
}  // namespace pcebg::test
