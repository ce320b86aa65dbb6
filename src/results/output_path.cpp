// The checks of a result's own path: its directory, what stands at it, and the run's own files.
#include "results/output_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "results/commit_record.h"
#include "results/result_layout.h"
#include "results/result_names.h"
#include "results/result_set.h"

namespace pcebg {
namespace {

// The directory part of a path and its last part.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts PartsOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The path as the file system resolves its directory (links and ".." followed), or empty when
// that directory does not exist.
std::string ResolvedPath(const std::string& path) {
  const PathParts parts = PartsOf(path);
  const std::unique_ptr<char, FreeDeleter> directory(realpath(parts.directory.c_str(), nullptr));
  if (directory == nullptr) return "";
  return std::string(directory.get()) + "/" + parts.name;
}

// Whether two paths name one file: the same file when both exist (also through links), else the
// same name in the same directory.
bool NameOneFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  const bool aExists = stat(a.c_str(), &first) == 0;
  const bool bExists = stat(b.c_str(), &second) == 0;
  if (aExists && bExists) return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (aExists != bExists) return false;
  const std::string resolved = ResolvedPath(a);
  return !resolved.empty() && resolved == ResolvedPath(b);
}

// A failure about the PNG names it in the line on standard error.
RunFailure Named(RunFailure failure, const std::string& path) {
  failure.path = path;
  return failure;
}

// The files of a run in a directory: its five (the tile set and the map in either form), and the
// commit record and one on its way in.
std::vector<std::string> RunFilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const char* name : {kColourCodeFileName, kPaletteFileName, kRawTileFileName,
                           kTileSetFileName, kMapFileName, kCommitRecordName, kNewRecordName}) {
    files.push_back(InDirectory(directory, name));
  }
  for (const char* name : {kTileSetFileName, kMapFileName}) {
    files.push_back(InDirectory(directory, StoredName(name, Compression::kZx0).c_str()));
  }
  return files;
}

}  // namespace

RunFailure CheckOutputPath(const std::string& path, const std::string& runDirectory,
                           Failure isRunFile, const std::vector<std::string>& others) {
  const PathParts parts = PartsOf(path);
  struct stat info {};
  if (stat(parts.directory.c_str(), &info) != 0) return FileFailure(errno, 0, parts.directory);
  if (!S_ISDIR(info.st_mode)) return FileFailure(ENOTDIR, 0, parts.directory);
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return FileFailure(EISDIR, 0, path);
  }
  if (lstat(path.c_str(), &info) != 0 && errno == ENAMETOOLONG) {
    return FileFailure(ENAMETOOLONG, 0, path);
  }
  std::vector<std::string> runFiles = RunFilesIn(runDirectory);
  runFiles.insert(runFiles.end(), others.begin(), others.end());
  for (const std::string& file : runFiles) {
    if (NameOneFile(path, file)) return Named(Fail(isRunFile), path);
  }
  if (IsRunOwnName(parts.name) &&
      NameOneFile(parts.directory, runDirectory.empty() ? "." : runDirectory)) {
    return Named(Fail(isRunFile), path);
  }
  // Never renamed over a device, a pipe or a socket (a link is replaced, not followed).
  if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return NotPlainFailure(0, path);
  }
  return {};
}

bool IsThePicture(const std::string& path, const Picture& picture) {
  struct stat info {};
  return picture.hasIdentity && stat(path.c_str(), &info) == 0 &&
         static_cast<uint64_t>(info.st_dev) == picture.device &&
         static_cast<uint64_t>(info.st_ino) == picture.inode;
}

bool IsThePictureIn(int directoryFd, const char* name, const Picture& picture) {
  struct stat info {};
  return picture.hasIdentity && fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<uint64_t>(info.st_dev) == picture.device &&
         static_cast<uint64_t>(info.st_ino) == picture.inode;
}

}  // namespace pcebg
