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
#include "results/output_path.h"
#include "results/png_encoder.h"
#include "results/result_picture.h"
#include "results/result_set.h"
#include "run/pass_sequence.h"

namespace pcebg {
namespace {

// A failure about the PNG names it in the line on standard error.
RunFailure Named(RunFailure failure, const std::string& path) {
  failure.path = path;
  return failure;
}

// The encoder is there, and the PNG's name is one a result can take.
RunFailure CheckPng(const std::string& pngPath, const std::string& runDirectory) {
  if (RunFailure f = CheckPngEncoder()) {
    f.path = pngPath;
    return f;
  }
  return CheckOutputPath(pngPath, runDirectory, Failure::kPngIsRunFile, {});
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
  if (IsThePicture(pngPath, picture)) return Named(Fail(Failure::kPngIsRunFile), pngPath);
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
