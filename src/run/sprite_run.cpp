// The sprite run: the sheet read with its alpha, the sprite conversion, and its files, PNG and
// header stored as the results of one commit; and the files of a directory rendered back.
#include "run/sprite_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "results/file_io.h"
#include "results/header_file.h"
#include "results/output_path.h"
#include "results/png_encoder.h"
#include "results/result_picture.h"
#include "results/result_render.h"
#include "results/result_set.h"
#include "run/console.h"
#include "run/pass_sequence.h"
#include "run/run.h"
#include "sprites/sprite_conversion.h"
#include "sprites/sprite_render.h"

namespace pcebg {
namespace {

constexpr std::array<const char*, 3> kSpriteFileNames = {
    kSpritePatternFileName, kSpritePaletteFileName, kSpriteTableFileName};
constexpr std::array<int32_t, 3> kSpriteFiles = {kSpritePatternFile, kSpritePaletteFile,
                                                 kSpriteTableFile};
// The frames a row of the PNG of --reverse without --columns.
constexpr int32_t kDefaultColumns = 8;
// What --reverse reads of a file at most: no conversion writes more (spr.pat fills VRAM, 64 KiB;
// spr.tab holds one sprite for each 16 x 16 cell of a 4096 x 4096 sheet at most, 640 KiB).
constexpr size_t kSpriteFileLimit = size_t{16} << 20;
// Transparent pixels show VCE colour 0 of a cleared colour table.
constexpr SheetColour kBackdrop = {0, 0, 0};

RunFailure Named(RunFailure failure, const std::string& path) {
  if (failure.path.empty()) failure.path = path;
  return failure;
}

// The sprite files of a directory as paths.
std::vector<std::string> SpriteFilesIn(const std::string& directory) {
  std::vector<std::string> paths;
  for (const char* name : kSpriteFileNames) paths.push_back(InDirectory(directory, name));
  return paths;
}

SpriteOptions SpriteOptionsOf(const RunOptions& options) {
  SpriteOptions sprite;
  sprite.frame = {options.sprites.frameWidth, options.sprites.frameHeight};
  switch (options.reduction) {
    case Reduction::kDither:
      sprite.fit = SpriteFit::kDither;
      break;
    case Reduction::kOrderedDither:
      sprite.fit = SpriteFit::kOrderedDither;
      break;
    case Reduction::kIndexed:
      sprite.fit = SpriteFit::kIndexed;
      break;
    default:
      sprite.fit = SpriteFit::kQuality;
      break;
  }
  const PaletteRange range = options.layout.Palettes();
  sprite.firstPalette = range.first;
  sprite.lastPalette = range.last;
  sprite.spriteBase = options.sprites.spriteBase;
  return sprite;
}

// A sheet that is itself one of the sprite files in the directory would be replaced by its run.
RunFailure LookAtSpriteFiles(const Picture& picture, int directoryFd) {
  if (!picture.hasIdentity) return {};
  for (const char* name : kSpriteFileNames) {
    if (IsThePictureIn(directoryFd, name, picture)) return BadPicture(Failure::kPictureIsOutput);
  }
  return {};
}

// The names of the run: the three files, then the PNG and the header, each checked against the
// sheet, the sprite files and the run's other files before anything is written.
RunFailure NameResults(const RunOptions& options, const Picture& picture, ResultSet& results) {
  const std::string& directory = options.outputDirectory;
  for (size_t i = 0; i < kSpriteFileNames.size(); ++i) {
    results.AddName(kSpriteFileNames[i], kSpriteFiles[i]);
  }
  std::vector<std::string> taken = SpriteFilesIn(directory);
  if (!options.renderPath.empty()) {
    if (RunFailure f =
            CheckOutputPath(options.renderPath, directory, Failure::kPngIsRunFile, taken)) {
      return f;
    }
    if (RunFailure f = CheckRenderTarget(options.renderPath, directory, picture, results)) return f;
    taken.push_back(options.renderPath);
  }
  if (!options.headerPath.empty()) {
    if (RunFailure f =
            CheckOutputPath(options.headerPath, directory, Failure::kHeaderIsRunFile, taken)) {
      return f;
    }
    if (RunFailure f = CheckHeaderTarget(options.headerPath, directory, picture, options.renderPath,
                                         results)) {
      return f;
    }
  }
  return results.LookAtNames();
}

// The sheet's pixels as the conversion takes them: an indexed sheet's indices and colours, or
// RGBA, alpha from the picture (opaque where it has none) and 0 at the colour of --transparent.
struct SheetBuffer {
  std::vector<uint8_t> rgba;
  std::vector<SheetColour> colours;
};

RunFailure SheetOf(const RunOptions& options, const Picture& picture, SheetBuffer& buffer,
                   SheetPixels& sheet) {
  sheet.width = picture.width;
  sheet.height = picture.height;
  if (options.reduction == Reduction::kIndexed) {
    if (picture.paletteColours == 0) return BadPicture(Failure::kPictureNotIndexed);
    buffer.colours.assign(picture.palette.begin(), picture.palette.end());
    sheet.indices = picture.indices;
    sheet.colours = buffer.colours;
    return {};
  }
  // A colour of 24 bits is never the key of a run without --transparent.
  const uint32_t key = options.sprites.transparentColour.value_or(UINT32_MAX);
  const int32_t width = picture.width;
  buffer.rgba.resize(static_cast<size_t>(width) * picture.height * 4);
  uint8_t* out = buffer.rgba.data();
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* bgr = picture.rows.data() + PixelOffset(picture, 0, y);
    const uint8_t* alpha =
        picture.alpha.empty() ? nullptr : picture.alpha.data() + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x, out += 4, bgr += kBytesPerPixel) {
      const uint32_t rgb = (uint32_t{bgr[2]} << 16) | (uint32_t{bgr[1]} << 8) | bgr[0];
      out[0] = bgr[2];
      out[1] = bgr[1];
      out[2] = bgr[0];
      out[3] = rgb == key ? 0 : alpha == nullptr ? 255 : alpha[x];
    }
  }
  sheet.rgba = buffer.rgba;
  return {};
}

// The frames of the files drawn, `columns` to a row, as a PNG stored at pngPath.
RunFailure StorePng(const SpriteFiles& files, const SpriteLayout& layout, int32_t columns,
                    const std::string& pngPath, ResultSet& results) {
  std::vector<FramePixels> frames;
  if (RunFailure f = DecodeSpriteFiles(files, layout, frames)) return f;
  const SpriteGrid grid = RenderSpriteFrames(frames, layout.frame, columns, kBackdrop);
  std::vector<uint8_t> png;
  if (RunFailure f = EncodePng(grid.width, grid.height, grid.rgb, png, kPngFile)) {
    return Named(f, pngPath);
  }
  return results.Store(pngPath, png);
}

RunFailure StoreSpriteHeader(const RunOptions& options, const SpriteOptions& sprite,
                             const SpriteFiles& files, ResultSet& results) {
  const SpriteCounts counts = CountSprites(files);
  SpriteHeaderCounts header;
  header.patterns = counts.patterns;
  header.frames = counts.frames;
  header.palettes = counts.palettes;
  header.tableBytes = static_cast<int32_t>(files.table.size());
  header.frameWidth = sprite.frame.width;
  header.frameHeight = sprite.frame.height;
  header.spriteBase = sprite.spriteBase;
  header.firstPalette = sprite.firstPalette;
  const std::string& path = options.headerPath;
  const std::string text =
      SpriteHeaderText(path, HeaderLanguageOf(path).value_or(HeaderLanguage::kC), header);
  return results.Store(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A sprite file of a directory read whole; a failure names it by its number.
RunFailure ReadSpriteFile(const std::string& path, int32_t file, std::vector<uint8_t>& bytes) {
  FileToRead opened;
  if (RunFailure f = OpenToRead(path, 0, file, opened)) return f;
  int error = 0;
  if (!ReadToEnd(opened.fd, bytes, kSpriteFileLimit, error)) return FileFailure(error, file, path);
  return {};
}

}  // namespace

RunFailure ConvertSpriteSheet(const RunOptions& options, const std::string& path, int directoryFd,
                              Picture& picture, Console& console, ResultSet& results) {
  if (RunFailure f = LoadPicture(path, picture, SizeRule::kSpriteSheet)) return f;
  if (RunFailure f = LookAtSpriteFiles(picture, directoryFd)) return f;
  if (RunFailure f = NameResults(options, picture, results)) return f;
  SheetBuffer buffer;
  SheetPixels sheet;
  if (RunFailure f = SheetOf(options, picture, buffer, sheet)) return f;
  const SpriteOptions sprite = SpriteOptionsOf(options);
  SpriteFiles files;
  if (RunFailure f = ConvertSprites(sheet, sprite, files)) return Named(f, path);

  // The results, stored for the commit.
  const std::array<const std::vector<uint8_t>*, 3> bytes = {&files.patterns, &files.palettes,
                                                            &files.table};
  for (size_t i = 0; i < kSpriteFileNames.size(); ++i) {
    if (RunFailure f = results.Store(results.InDirectory(kSpriteFileNames[i]), *bytes[i])) {
      return AtStep(f, kStepEndRun);
    }
  }
  if (!options.renderPath.empty()) {
    const int32_t columns =
        options.sprites.columns > 0 ? options.sprites.columns : picture.width / sprite.frame.width;
    if (RunFailure f = StorePng(files, sprite.Layout(), columns, options.renderPath, results)) {
      return AtStep(f, kStepEndRun);
    }
  }
  if (!options.headerPath.empty()) {
    if (RunFailure f = StoreSpriteHeader(options, sprite, files, results)) {
      return AtStep(f, kStepEndRun);
    }
  }
  const SpriteCounts counts = CountSprites(files);
  console.PrintText(std::to_string(counts.frames) + " frames, " + std::to_string(counts.patterns) +
                    " patterns, " + std::to_string(counts.palettes) + " palettes");
  console.EndLine();
  return {};
}

RunFailure RenderSpriteDirectory(const RunOptions& options, ResultSet& results) {
  const std::string& directory = options.reverseDirectory;
  const std::string pngPath = PicturePathOf(options.commandTail);
  if (RunFailure f = CheckPngEncoder()) return AtStep(Named(f, pngPath), kStepReverse);
  if (RunFailure f =
          CheckOutputPath(pngPath, directory, Failure::kPngIsRunFile, SpriteFilesIn(directory))) {
    return AtStep(f, kStepReverse);
  }
  if (RunFailure f = results.AddPath(pngPath, kPngFile)) return AtStep(f, kStepReverse);
  if (RunFailure f = results.LookAtNames()) return AtStep(f, kStepReverse);
  SpriteFiles files;
  const std::vector<std::string> paths = SpriteFilesIn(directory);
  std::array<std::vector<uint8_t>*, 3> bytes = {&files.patterns, &files.palettes, &files.table};
  for (size_t i = 0; i < paths.size(); ++i) {
    if (RunFailure f = ReadSpriteFile(paths[i], kSpriteFiles[i], *bytes[i])) {
      return AtStep(f, kStepReverse);
    }
  }
  const SpriteOptions sprite = SpriteOptionsOf(options);
  if (RunFailure f = CheckFrameSize(sprite.frame)) return AtStep(f, kStepReverse);
  const int32_t columns = options.sprites.columns > 0 ? options.sprites.columns : kDefaultColumns;
  RunFailure failure = StorePng(files, sprite.Layout(), columns, pngPath, results);
  if (failure && failure.path.empty() && failure.file >= kSpritePatternFile &&
      failure.file <= kSpriteTableFile) {
    failure.path = paths[static_cast<size_t>(failure.file - kSpritePatternFile)];
  }
  return AtStep(failure, kStepReverse);
}

}  // namespace pcebg
