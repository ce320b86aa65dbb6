// Support for the fault tests: snapshots of a directory, the fault shim, a directory that holds
// the results of an earlier run, and runs held inside a write.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace pcebg::test {

constexpr time_t kEarlierTime = 1000000000;  // 2001: older than any stamp a run could give
const std::vector<std::string> kResultNames = {"bmp.pal", "bmp.set", "bmp.map"};
// The results and the PNG that --render made of them.
const std::vector<std::string> kResultsAndRender = {"bmp.pal", "bmp.set", "bmp.map", "render.png"};

// What a directory entry is, as far as a run could change it.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  int64_t modifiedNs = 0;
  std::vector<uint8_t> bytes;  // a file's content, or a link's target
};
using Snapshot = std::map<std::string, Entry>;

Snapshot TakeSnapshot(const std::string& directory);

// The names among `names` (all of the earlier ones when empty) whose entry changed, with how.
std::string ChangesBetween(const Snapshot& before, const Snapshot& after,
                           const std::vector<std::string>& names);

// The temporary result files and commit records in a directory, as one string.
std::string TemporaryNamesIn(const std::string& directory);

// Stamps every entry with an old time, so that a rewrite of any of them shows.
void AgeEntries(const std::string& directory);

void ReplaceWithDirectory(const std::string& path);

// Loads the fault shim (tests/fault_injection.c) into the run; false, with the reason, when it
// was not built.
bool LoadFaultShim(RunSettings& settings, std::string& skipReason);

// The directory of the earlier results, the pictures and the run to try in it.
struct FaultRun {
  std::string directory;               // holds the results of an earlier run on picture A
  std::string pictures;                // a.bmp, b.bmp and the damaged pictures
  std::vector<std::string> arguments;  // the run on picture B, unless the case changes it
  RunSettings settings;
  int heldLockFd = -1;
  std::string skipReason;

  std::string Picture(const std::string& name) const { return pictures + "/" + name; }
  std::string Output(const std::string& name) const { return directory + "/" + name; }
  void Render(const std::string& png) { arguments.insert(arguments.begin(), {"--render", png}); }
  void InjectWriteFault(const std::string& file, const std::string& mode);
  // Sets a variable of the shim, loading it first.
  void InjectFault(const std::string& variable, const std::string& value);
};

// A directory with the results of a run on picture A, and its PNG render.png (--render).
class EarlierResults : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir out_;
  TempDir pictures_;
  FaultRun run_;
};

// The three results of a run on one picture, and on the other, kept to compare with.
struct ResultSets {
  std::vector<std::vector<uint8_t>> earlier;  // picture A's, in the order of kResultNames
  std::vector<std::vector<uint8_t>> later;    // picture B's
};
std::vector<std::vector<uint8_t>> ReadResults(const std::string& directory);

// "earlier", "later", or what the mix is.
std::string WhichResults(const ResultSets& sets, const std::string& directory);

// Waits for the mark (the run is held inside a write) or for the run to end; false if it ended.
bool WaitForMark(const BackgroundRun& run, const std::string& mark);

}  // namespace pcebg::test
