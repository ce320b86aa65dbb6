// Support for the fault tests.
#include "fault_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pcebg::test {

// Captures what a run leaves in a directory and compares two such captures, so that a fault test
// can show which entries a failed run touched. SetUp fills the directory with a real run on
// picture A and then ages the entries, so that even a rewrite with equal bytes shows by its time.
// The capture does not descend: a subdirectory counts by mode and time, with empty bytes. Faults
// reach the run through environment variables that InjectFault adds to its settings, and
// WaitForMark lets a test act while the run is held.
Snapshot TakeSnapshot(const std::string& directory) {
  Snapshot snapshot;
  for (const std::string& name : ListDirectory(directory)) {
    const std::string path = directory + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    Entry& entry = snapshot[name];
    entry.mode = info.st_mode;
    // Nanoseconds since the epoch fit: kEarlierTime gives 10^18, and int64_t holds about 9.2 *
    // 10^18.
    entry.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    if (S_ISREG(info.st_mode)) entry.bytes = ReadFileBytes(path);
    if (S_ISLNK(info.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      // readlink gives -1 on failure; clamped to 0, it leaves the bytes empty instead of forming a
      // range that runs backwards.
      entry.bytes.assign(target.begin(), target.begin() + std::max<ssize_t>(n, 0));
    }
  }
  return snapshot;
}

// The names among `names` (all of the earlier ones when empty) whose entry changed, with how.
std::string ChangesBetween(const Snapshot& before, const Snapshot& after,
                           const std::vector<std::string>& names) {
  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    for (const auto& [name, entry] : before) wanted.push_back(name);
    for (const auto& [name, entry] : after) {
      // New names count too when no names are given, so a file that the run added shows as
      // "created".
      if (!before.contains(name)) wanted.push_back(name);
    }
  }
  std::string changes;
  for (const std::string& name : wanted) {
    // A name found in neither snapshot adds nothing to the text.
    const auto was = before.find(name);
    const auto is = after.find(name);
    std::string change;
    if (was == before.end() && is != after.end()) change = "created";
    if (was != before.end() && is == after.end()) change = "removed";
    if (was != before.end() && is != after.end()) {
      if (was->second.mode != is->second.mode) change += " mode";
      if (was->second.bytes != is->second.bytes) change += " content";
      if (was->second.modifiedNs != is->second.modifiedNs) change += " time";
    }
    if (!change.empty()) changes += name + ": " + change + "; ";
  }
  return changes;
}

std::string TemporaryNamesIn(const std::string& directory) {
  std::string found;
  for (const std::string& name : ListDirectory(directory)) {
    // The hyphen matters: the working file 9bit.tmp is no match, while bmp.pal.tmp-1 would be.
    if (name.find(".tmp-") != std::string::npos || name.find("pcebg.commit") == 0) {
      found += name + " ";
    }
  }
  return found;
}

// Stamps every entry with an old time, so that a rewrite of any of them shows.
void AgeEntries(const std::string& directory) {
  const timespec times[2] = {{kEarlierTime, 0}, {kEarlierTime, 0}};
  for (const std::string& name : ListDirectory(directory)) {
    const std::string path = directory + "/" + name;
    // Stamps a link itself, not its target, which matches the lstat in TakeSnapshot.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

void ReplaceWithDirectory(const std::string& path) {
  // The name must exist and not be a directory already; mkdir would fail on a name still in use.
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Loads the write fault shim into the run; without it the test is skipped.
bool LoadFaultShim(RunSettings& settings, std::string& skipReason) {
#ifdef PCEBG_FAULT_INJECTION
  (void)skipReason;
  settings.environment["LD_PRELOAD"] = PCEBG_FAULT_INJECTION;
  // A sanitizer runtime that is not the first library loaded would stop the run.
  const char* options = std::getenv("ASAN_OPTIONS");
  // Built from this process's own variable, not from the settings, so loading the shim twice does
  // not append the option twice. An existing "a=1" becomes "a=1:verify_asan_link_order=0".
  settings.environment["ASAN_OPTIONS"] =
      std::string(options == nullptr ? "" : std::string(options) + ":") +
      "verify_asan_link_order=0";
  return true;
#else
  (void)settings;
  skipReason = "the write fault shim (pcebg_fault_injection) was not built";
  return false;
#endif
}

void FaultRun::InjectWriteFault(const std::string& file, const std::string& mode) {
  InjectFault("PCEBG_FAULT_FILE", file);
  InjectFault("PCEBG_FAULT_MODE", mode);
}

void FaultRun::InjectFault(const std::string& variable, const std::string& value) {
  // Without the shim the variable stays unset and skipReason tells the test to skip.
  if (LoadFaultShim(settings, skipReason)) settings.environment[variable] = value;
}

void EarlierResults::SetUp() {
  run_.directory = out_.path();
  run_.pictures = pictures_.path();
  run_.settings.directory = out_.path();
  // The tested run converts picture B while the directory holds A's results, so a replaced result
  // differs in content.
  run_.arguments = {run_.Picture("b.bmp")};
  WriteFileBytes(run_.Picture("a.bmp"), EncodeBmp(FewColoursPicture(7, 12)));
  WriteFileBytes(run_.Picture("b.bmp"), EncodeBmp(PhotoLikePicture(3)));
  const BinaryRun first =
      RunPcebg({"--render", "render.png", run_.Picture("a.bmp")}, run_.settings);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  // Must follow the first run, whose files would otherwise carry fresh times.
  AgeEntries(out_.path());
  AgeEntries(pictures_.path());
}

void EarlierResults::TearDown() {
  // Closing the descriptor releases the lock that a case took on the directory.
  if (run_.heldLockFd >= 0) close(run_.heldLockFd);
}

// Waits for the mark (the run is held inside a write) or for the run to end; false if it ended.
bool WaitForMark(const BackgroundRun& run, const std::string& mark) {
  // Only a guard against a run that neither marks nor ends; the wait is normally milliseconds.
  constexpr int kGuardSteps = 6000;
  // 10 ms a step, so 6000 steps wait about 60 seconds at most.
  const timespec step = {0, 10000000};
  for (int i = 0; i < kGuardSteps; ++i) {
    // The mark is looked for before the end of the run, so a mark made just before the end still
    // counts.
    if (FileExists(mark)) return true;
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) return false;
    nanosleep(&step, nullptr);
  }
  return false;
}

std::vector<std::vector<uint8_t>> ReadResults(const std::string& directory) {
  std::vector<std::vector<uint8_t>> results;
  for (const std::string& name : kResultNames)
    results.push_back(ReadFileBytes(directory + "/" + name));
  return results;
}

std::string WhichResults(const ResultSets& sets, const std::string& directory) {
  const std::vector<std::vector<uint8_t>> now = ReadResults(directory);
  // The vectors compare file by file in the order of kResultNames. If only bmp.pal is new, the
  // text is "bmp.pal later; bmp.set earlier; bmp.map earlier; ".
  if (now == sets.earlier) return "earlier";
  if (now == sets.later) return "later";
  std::string mix;
  for (size_t i = 0; i < now.size(); ++i) {
    mix += kResultNames[i] + (now[i] == sets.earlier[i] ? " earlier; "
                              : now[i] == sets.later[i] ? " later; "
                                                        : " neither; ");
  }
  return mix;
}

}  // namespace pcebg::test
