// The rendered results: the three files decoded as the console shows them and encoded as a PNG,
// which is stored and put in place like the results themselves.
#include "results/result_render.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "results/binary_file.h"
#include "results/commit_record.h"
#include "results/png_encoder.h"
#include "results/result_picture.h"
#include "results/result_set.h"
#include "run/pass_sequence.h"

namespace pcebg {
namespace {

// The PNG is the fourth file of a run's report, after the three results.
constexpr int32_t kPngFile = 4;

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

// The encoder is there, the PNG's directory exists, nothing but a file or a link stands at its
// name, and it names none of the files the run reads or writes in the directory, nor a name of
// the run's temporary files there.
RunFailure CheckPng(const std::string& pngPath, const std::string& runDirectory) {
  if (RunFailure f = CheckPngEncoder()) return Named(f, pngPath);
  const PathParts parts = PartsOf(pngPath);
  struct stat info {};
  if (stat(parts.directory.c_str(), &info) != 0) return FileFailure(errno, 0, parts.directory);
  if (!S_ISDIR(info.st_mode)) return FileFailure(ENOTDIR, 0, parts.directory);
  if (stat(pngPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return FileFailure(EISDIR, 0, pngPath);
  }
  if (lstat(pngPath.c_str(), &info) != 0 && errno == ENAMETOOLONG) {
    return FileFailure(ENAMETOOLONG, 0, pngPath);
  }
  for (const std::string& file : RunFilesIn(runDirectory)) {
    if (NameOneFile(pngPath, file)) return Named(Fail(Failure::kPngIsRunFile), pngPath);
  }
  if (IsRunOwnName(parts.name) &&
      NameOneFile(parts.directory, runDirectory.empty() ? "." : runDirectory)) {
    return Named(Fail(Failure::kPngIsRunFile), pngPath);
  }
  // Never renamed over a device, a pipe or a socket (a link is replaced, not followed).
  if (lstat(pngPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return NotPlainFailure(0, pngPath);
  }
  return {};
}

// Decodes the files, encodes the picture and stores the PNG as a result of the run.
RunFailure StorePng(const ResultFiles& files, const ResultLayout& layout,
                    const std::string& pngPath, ResultSet& results) {
  ResultPicture picture;
  if (RunFailure f = DecodeResults(files, layout, picture)) return f;
  std::vector<uint8_t> png;
  if (RunFailure f = EncodePng(picture.width, picture.height, ShownRgb(picture), png, kPngFile)) {
    return Named(f, pngPath);
  }
  return results.Store(pngPath, png);
}

}  // namespace

RunFailure CheckRenderTarget(const std::string& pngPath, const std::string& directory,
                             const Picture& picture, ResultSet& results) {
  if (RunFailure f = CheckPng(pngPath, directory)) return f;
  struct stat info {};
  if (picture.hasIdentity && stat(pngPath.c_str(), &info) == 0 &&
      static_cast<uint64_t>(info.st_dev) == picture.device &&
      static_cast<uint64_t>(info.st_ino) == picture.inode) {
    return Named(Fail(Failure::kPngIsRunFile), pngPath);
  }
  return results.AddPath(pngPath, kPngFile);
}

RunFailure RenderPendingResults(const std::string& directory, const std::string& pngPath,
                                const ResultLayout& layout, ResultSet& results) {
  ResultFiles files;
  if (RunFailure f = results.ReadPending(InDirectory(directory, kPaletteFileName),
                                         kResultPaletteFile, files.palette)) {
    return f;
  }
  const std::string tileSet = StoredName(kTileSetFileName, layout.compression);
  if (RunFailure f = results.ReadPending(InDirectory(directory, tileSet.c_str()),
                                         kResultTileSetFile, files.tileSet)) {
    return f;
  }
  const std::string map = StoredName(kMapFileName, layout.compression);
  if (RunFailure f =
          results.ReadPending(InDirectory(directory, map.c_str()), kResultMapFile, files.map)) {
    return f;
  }
  // A compressed file as the run stored it, decoded: what a game would decompress.
  if (RunFailure f = UnpackResultFile(kResultTileSetFile, layout, files.tileSet)) return f;
  if (RunFailure f = UnpackResultFile(kResultMapFile, layout, files.map)) return f;
  return StorePng(files, layout, pngPath, results);
}

RunFailure RenderResultDirectory(const std::string& directory, const std::string& pngPath,
                                 const LayoutOptions& options, ResultSet& results) {
  ResultLayout layout;
  if (RunFailure f = MakeResultLayout(options, options.ReverseSize(), layout)) {
    return AtStep(f, kStepReverse);
  }
  if (RunFailure f = CheckPng(pngPath, directory)) return AtStep(f, kStepReverse);
  if (RunFailure f = results.AddPath(pngPath, kPngFile)) return AtStep(f, kStepReverse);
  if (RunFailure f = results.LookAtNames()) return AtStep(f, kStepReverse);
  ResultFiles files;
  if (RunFailure f = ReadResultFiles(directory, layout, files)) return AtStep(f, kStepReverse);
  RunFailure failure = StorePng(files, layout, pngPath, results);
  if (failure.failure == Failure::kMapWordOutside)
    failure.path = InDirectory(directory, kMapFileName);
  return AtStep(failure, kStepReverse);
}

}  // namespace pcebg
