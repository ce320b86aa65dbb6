// The commit record: what the recovery reads in it (its results by name, also the old form of
// three inode numbers), a "pcebg.commit" that the tool did not write (left alone, reported), a
// picture under one of the run's own names, and a result set of many long names, whose record is
// a file and whose temporary names are short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"
#include "results/commit_record.h"
#include "results/result_set.h"
#include "test_support.h"

namespace pcebg::test {
namespace {

constexpr const char* kToken = "0123456789abcdef";

std::string LinkTarget(const std::string& path) {
  std::string target(8192, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  return n < 0 ? "" : target.substr(0, static_cast<size_t>(n));
}

// A record the tool would write, names escaped: ':' and '%' and the bytes that are not plain.
TEST(CommitRecordText, NamesItsResultsAndReadsTheOldForm) {
  CommitRecord record{kToken, {{"bmp.pal", 12}, {"a:b%c d", 0}, {"\xff\x01z", 7}}};
  const std::string text = RecordText(record);
  EXPECT_EQ(text, std::string(kToken) + ":12=bmp.pal:0=a%3Ab%25c%20d:7=%FF%01z");
  CommitRecord back;
  ASSERT_TRUE(ParseRecord(text, back));
  ASSERT_EQ(back.results.size(), 3u);
  EXPECT_EQ(back.results[1].name, "a:b%c d");
  EXPECT_EQ(back.results[2].name, "\xff\x01z");
  EXPECT_EQ(back.results[2].earlier, 7u);

  // The three default results take the old form, which a short link target holds; it reads back
  // as the named form would.
  const CommitRecord defaults{kToken, {{"bmp.pal", 1}, {"bmp.set", 0}, {"bmp.map", 3}}};
  EXPECT_EQ(RecordText(defaults), std::string(kToken) + ":1:0:3");
  ASSERT_TRUE(ParseRecord(std::string(kToken) + ":1=bmp.pal:0=bmp.set:3=bmp.map", back));
  CommitRecord old;
  ASSERT_TRUE(ParseRecord(RecordText(defaults), old));
  ASSERT_EQ(old.results.size(), back.results.size());
  for (size_t i = 0; i < old.results.size(); ++i) {
    EXPECT_EQ(old.results[i].name, back.results[i].name);
    EXPECT_EQ(old.results[i].earlier, back.results[i].earlier);
  }

  ASSERT_TRUE(ParseRecord(std::string(kToken) + ":1:0:3", back));
  ASSERT_EQ(back.results.size(), 3u);
  EXPECT_EQ(back.results[0].name, "bmp.pal");
  EXPECT_EQ(back.results[1].name, "bmp.set");
  EXPECT_EQ(back.results[2].name, "bmp.map");
  EXPECT_EQ(back.results[2].earlier, 3u);

  for (const std::string& bad :
       {std::string("hello"), std::string(kToken), std::string(kToken) + ":1:2",
        std::string(kToken) + ":1=a:2", std::string(kToken) + ":1=..",
        std::string(kToken) + ":1=a%2Fb", std::string(kToken) + ":1=pcebg.commit",
        std::string(kToken) + ":1=a:2=a", std::string(kToken) + ":x=a",
        std::string(kToken) + ":1=%41"}) {
    EXPECT_FALSE(ParseRecord(bad, back)) << bad;
  }
}

class Record : public EarlierResults {};

// A run killed after its first exchange, its record put back in the old form: the next run
// still undoes the commit.
TEST_F(Record, OfTheOldFormIsRecoveredAsTheThreeResults) {
  const std::vector<std::vector<uint8_t>> earlier = ReadResults(out_.path());
  RunSettings settings = run_.settings;
  std::string skipReason;
  if (!LoadFaultShim(settings, skipReason)) GTEST_SKIP() << skipReason;
  settings.environment["PCEBG_FAULT_STEP"] = "3";
  settings.environment["PCEBG_FAULT_STEP_ACTION"] = "kill";
  ASSERT_EQ(RunPcebg(run_.arguments, settings).status, 128 + SIGKILL);
  CommitRecord record;
  ASSERT_TRUE(ParseRecord(LinkTarget(out_ / "pcebg.commit"), record));
  ASSERT_EQ(record.results.size(), 3u);
  std::string old = record.token;
  for (size_t i = 0; i < 3; ++i) old += ":" + std::to_string(record.results[i].earlier);
  ASSERT_EQ(unlink((out_ / "pcebg.commit").c_str()), 0);
  ASSERT_EQ(symlink(old.c_str(), (out_ / "pcebg.commit").c_str()), 0);

  const BinaryRun recover = RunPcebg({"--recover", out_.path()}, At(pictures_.path()));

  EXPECT_EQ(recover.status, 0) << recover.output;
  EXPECT_EQ(ReadResults(out_.path()), earlier);
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
}

// Names the caller never told the recovery about: one put in place with no earlier file, one
// still under its temporary name; the commit is undone.
TEST_F(Record, NamesItsOwnResults) {
  const std::string put = "a:b%";
  const std::string waiting = "x y";
  WriteFileBytes(out_ / put, {1});
  WriteFileBytes(out_ / (waiting + ".tmp-" + kToken), {2});
  const std::string text = std::string(kToken) + ":0=a%3Ab%25:0=x%20y";
  ASSERT_EQ(symlink(text.c_str(), (out_ / "pcebg.commit").c_str()), 0);
  const Snapshot before = TakeSnapshot(out_.path());

  const BinaryRun recover = RunPcebg({"--recover", out_.path()}, At(pictures_.path()));

  EXPECT_EQ(recover.status, 0) << recover.output;
  EXPECT_FALSE(FileExists(out_ / put));
  EXPECT_FALSE(FileExists(out_ / waiting));
  EXPECT_EQ(TemporaryNamesIn(out_.path()), "");
  EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), kResultNames), "");
}

// A "pcebg.commit" of the user's, of whatever kind, is reported and left as it is, and so is the
// directory.
TEST_F(Record, ThatTheToolDidNotWriteIsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* place;
  };
  const std::vector<Case> cases = {
      {"run", run_.arguments, "0003:0000"},
      {"recover", {"--recover", "."}, "0003:0000"},
      {"reverse", {"--reverse", ".", run_.Picture("r.png")}, "000A:0000"}};
  const std::vector<std::function<void(const std::string&)>> records = {
      [](const std::string& path) {
        WriteFileBytes(path, {'n', 'o', 't', 'e', 's'});
      },
      [](const std::string& path) { WriteFileBytes(path, {}); },
      [](const std::string& path) { ASSERT_EQ(symlink("bmp.map", path.c_str()), 0); },
      [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
  };
  for (size_t r = 0; r < records.size(); ++r) {
    for (const char* name : {"pcebg.commit", "pcebg.commit.new"}) {
      // An empty file on its way in is what a record written as a file is at first: the tool's.
      if (r == 1 && std::string(name) == "pcebg.commit.new") continue;
      records[r](out_ / name);
      const Snapshot before = TakeSnapshot(out_.path());
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + name + " of kind " + std::to_string(r));
        const BinaryRun run = RunPcebg(c.arguments, run_.settings);
        EXPECT_EQ(run.status, 1) << run.output << run.errors;
        EXPECT_EQ(run.output, std::string("\nBad commit record: not pcebg's in module PCEBG    at "
                                          "address ") +
                                  c.place + "\n");
        EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), {}), "");
        EXPECT_FALSE(FileExists(run_.Picture("r.png")));
      }
      ASSERT_EQ(std::system(("rm -rf '" + out_ / name + "'").c_str()), 0);
    }
  }
}

// A picture or a PNG under one of the run's own names in the output directory is refused as one
// of the run's files, and nothing is changed.
TEST_F(Record, TheRunsOwnNamesAreNoPictureAndNoPng) {
  for (const char* name : {"pcebg.commit", "pcebg.commit.new", "bmp.set.tmp-0123456789abcdef"}) {
    SCOPED_TRACE(name);
    const Snapshot before = TakeSnapshot(out_.path());
    const BinaryRun render = RunPcebg({"--render", name, run_.Picture("b.bmp")}, run_.settings);
    EXPECT_EQ(render.status, 1) << render.output << render.errors;
    EXPECT_EQ(render.output,
              "\nCannot write PNG: it is one of the run's files in module PCEBG    "
              "at address 0003:0000\n");
    EXPECT_EQ(ChangesBetween(before, TakeSnapshot(out_.path()), {}), "");

    WriteFileBytes(out_ / name, ReadFileBytes(run_.Picture("b.bmp")));
    const Snapshot with = TakeSnapshot(out_.path());
    const BinaryRun run = RunPcebg({name}, run_.settings);
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    EXPECT_EQ(run.output,
              "\nBad picture: it is one of the output files in module PCEBG    at "
              "address 0003:0001\n");
    EXPECT_EQ(ChangesBetween(with, TakeSnapshot(out_.path()), {}), "");
    ASSERT_EQ(unlink((out_ / name).c_str()), 0);
  }
}

// Many results with names near the longest: the record is too long for a link and is a file,
// the temporary names are short, and a process that dies before the commit is undone by the
// recovery, as one that commits puts every result in place.
TEST(ManyResults, ARecordAsAFileAndShortTemporaryNames) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(std::string(240, 'a' + i % 26) + std::to_string(i));
  WriteFileBytes(dir / names[3], {9});
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "killed before the commit");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ResultSet results(fd, dir.path());
      int32_t number = 0;
      for (const std::string& name : names) results.AddName(name, ++number);
      if (results.LookAtNames()) _exit(2);
      for (size_t i = 0; i < names.size(); ++i) {
        int file = -1;
        if (results.Create(names[i], 1, file)) _exit(3);
        const uint8_t byte = static_cast<uint8_t>(i);
        if (write(file, &byte, 1) != 1) _exit(4);
        results.Keep(names[i]);
      }
      struct stat info {};
      if (lstat((dir / "pcebg.commit").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) _exit(5);
      if (!commit) _exit(0);  // as a kill would: nothing dropped
      _exit(results.Commit() ? 6 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (!commit) {
      EXPECT_GT(ListDirectory(dir.path()).size(), names.size());
      const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ResultSet recovery(fd, dir.path());
      EXPECT_FALSE(recovery.Recover());
      close(fd);
      EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{names[3]});
      EXPECT_EQ(ReadFileBytes(dir / names[3]), std::vector<uint8_t>{9});
    } else {
      EXPECT_EQ(ListDirectory(dir.path()).size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ReadFileBytes(dir / names[i]), std::vector<uint8_t>{static_cast<uint8_t>(i)});
      }
    }
  }
}

}  // namespace
}  // namespace pcebg::test
