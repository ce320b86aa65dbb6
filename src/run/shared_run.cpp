// The shared run: the pictures read and checked, their names checked against one another and the
// run's files, the reduction of them together, the one tile set over every picture's cells (the
// first of equal tiles kept, picture after picture in map order), a map for each, and the files
// stored as the results of one commit.
#include "run/shared_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <span>
#include <unordered_map>

#include "compress/zx0_compressor.h"
#include "quality/shared_reduction.h"
#include "reduction/region_encoder.h"
#include "results/binary_file.h"
#include "results/header_file.h"
#include "results/output_path.h"
#include "results/result_names.h"
#include "results/result_picture.h"
#include "results/result_set.h"
#include "run/console.h"
#include "run/pass_sequence.h"

namespace pcebg {
namespace {

RunFailure Named(RunFailure failure, const std::string& path) {
  if (failure.path.empty()) failure.path = path;
  return failure;
}

RunFailure Stored(ResultSet& results, const std::string& name, std::span<const uint8_t> bytes) {
  return results.Store(results.InDirectory(name), bytes);
}

// The pictures read, each checked for the mode and the layout, and all of the first one's size.
RunFailure LoadPictures(const RunOptions& options, std::vector<Picture>& pictures,
                        ResultLayout& layout) {
  const std::vector<std::string>& paths = options.tail;
  pictures.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Picture& picture = pictures[i];
    RunFailure f = LoadPicture(paths[i], picture, SizeRule::kAnySize);
    if (!f && i == 0) f = CheckPictureAndLayout(picture, options.reduction, options.layout, layout);
    if (!f && (picture.width != layout.width || picture.height != layout.height)) {
      f = BadPicture(Failure::kSharedPictureSize,
                     {std::to_string(picture.width), std::to_string(picture.height),
                      std::to_string(layout.width), std::to_string(layout.height), paths[0]});
    }
    if (f) return Named(f, paths[i]);
  }
  return {};
}

// Two pictures of one map name, or a picture that is itself one of the run's files (also
// through a hard link; a symbolic link there is replaced, not followed), are refused.
RunFailure CheckNames(const RunOptions& options, const std::vector<Picture>& pictures,
                      const std::vector<std::string>& maps, int directoryFd) {
  const std::vector<std::string>& paths = options.tail;
  for (size_t i = 0; i < maps.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (maps[j] == maps[i]) {
        return Named(BadPicture(Failure::kSharedMapTwice, {maps[i], paths[j]}), paths[i]);
      }
    }
  }
  std::vector<std::string> names = {kColourCodeFileName, kRawTileFileName, kPaletteFileName,
                                    kTileSetFileName,
                                    StoredName(kTileSetFileName, Compression::kZx0)};
  names.insert(names.end(), maps.begin(), maps.end());
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (const std::string& name : names) {
      if (IsThePictureIn(directoryFd, name.c_str(), pictures[i])) {
        return Named(BadPicture(Failure::kPictureIsOutput), paths[i]);
      }
    }
  }
  return {};
}

// The run's names, in the order of the commit: the palettes, the set, the maps, then the
// header, which may be none of the pictures or the run's files.
RunFailure NameResults(const RunOptions& options, const std::vector<Picture>& pictures,
                       const std::vector<std::string>& maps, const ResultLayout& layout,
                       ResultSet& results) {
  results.AddName(kPaletteFileName, kResultPaletteFile);
  results.AddName(StoredName(kTileSetFileName, layout.compression), kResultTileSetFile);
  for (const std::string& map : maps) results.AddName(map, kResultMapFile);
  const std::string& header = options.headerPath;
  if (!header.empty()) {
    std::vector<std::string> mapPaths;
    for (const std::string& map : maps) mapPaths.push_back(results.InDirectory(map));
    if (RunFailure f =
            CheckOutputPath(header, options.outputDirectory, Failure::kHeaderIsRunFile, mapPaths)) {
      return f;
    }
    for (const Picture& picture : pictures) {
      if (IsThePicture(header, picture)) return Named(Fail(Failure::kHeaderIsRunFile), header);
    }
    if (RunFailure f = results.AddPath(header, kHeaderFile)) return f;
  }
  return results.LookAtNames();
}

// The tile set over the cells of every picture and a map for each: each cell names the first
// of the equal tiles, counted picture after picture in map order.
struct SharedFiles {
  std::vector<uint8_t> palettes;
  std::vector<uint8_t> tileSet;
  std::vector<std::vector<uint8_t>> maps;
  int32_t tiles = 0;
};

void AppendWord(std::vector<uint8_t>& bytes, uint16_t word) {
  bytes.push_back(static_cast<uint8_t>(word));
  bytes.push_back(static_cast<uint8_t>(word >> 8));
}

SharedFiles MakeFiles(const quality::SharedCells& cells, const ResultLayout& layout,
                      size_t pictures) {
  SharedFiles files;
  BinaryFile palettes;
  for (int32_t p = 0; p < layout.paletteCount; ++p) {
    WriteRegionPalette(palettes, cells.palettes[static_cast<size_t>(p)]);
  }
  files.palettes = std::move(palettes.bytes);
  BinaryFile records;
  WriteCellTiles(records, cells.entries);
  std::unordered_map<std::string, int32_t> tileOf;
  const auto tileNumber = [&](const uint8_t* record) {
    const auto [at, added] = tileOf.try_emplace(
        std::string(reinterpret_cast<const char*>(record), kTileRecordBytes), files.tiles);
    if (added) {
      files.tileSet.insert(files.tileSet.end(), record, record + kTileRecordBytes);
      ++files.tiles;
    }
    return at->second;
  };
  const int32_t columns = layout.Columns();
  const int32_t rows = layout.Rows();
  size_t cell = 0;
  for (size_t i = 0; i < pictures; ++i) {
    std::vector<uint8_t>& map = files.maps.emplace_back();
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < columns; ++c, ++cell) {
        const int32_t t = tileNumber(records.bytes.data() + cell * kTileRecordBytes);
        AppendWord(map, MakeLayoutMapWord(t, layout.firstPalette + cells.cellPalette[cell],
                                          layout.tileBase));
      }
      for (int32_t c = columns; c < layout.mapWidth; ++c) AppendWord(map, layout.mapFill);
    }
  }
  if (!layout.blankTile) return files;
  // The set holds a tile of colour 0 only; the cells right of the pictures name it unless
  // --map-fill named their word.
  const std::array<uint8_t, kTileRecordBytes> blank{};
  const uint16_t word =
      MakeLayoutMapWord(tileNumber(blank.data()), layout.firstPalette, layout.tileBase);
  if (layout.givesFill) return files;
  for (std::vector<uint8_t>& map : files.maps) {
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = columns; c < layout.mapWidth; ++c) {
        const auto at = static_cast<size_t>(2 * (r * layout.mapWidth + c));
        map[at] = static_cast<uint8_t>(word);
        map[at + 1] = static_cast<uint8_t>(word >> 8);
      }
    }
  }
  return files;
}

RunFailure StoreSharedHeader(const RunOptions& options, const SharedFiles& files,
                             const quality::SharedCells& cells, const ResultLayout& layout,
                             ResultSet& results) {
  HeaderCounts counts;
  counts.tiles = files.tiles;
  counts.colourZero = MakeHardwareColour(cells.background);
  counts.layout = layout;
  if (layout.compression != Compression::kNone) {
    counts.compressedSetBytes = static_cast<int32_t>(files.tileSet.size());
  }
  const std::string& path = options.headerPath;
  const std::string text = HeaderText(path, HeaderLanguageOf(path).value_or(HeaderLanguage::kC),
                                      counts, "bmp.pal, bmp.set and the maps of --shared");
  return results.Store(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string SharedMapName(const std::string& path, Compression compression) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return StoredName(name + ".map", compression);
}

RunFailure ConvertSharedPictures(const RunOptions& options, int directoryFd, Console& console,
                                 ResultSet& results) {
  std::vector<Picture> pictures;
  ResultLayout layout;
  if (RunFailure f = LoadPictures(options, pictures, layout)) return f;
  std::vector<std::string> maps;
  for (const std::string& path : options.tail) {
    maps.push_back(SharedMapName(path, layout.compression));
  }
  if (RunFailure f = CheckNames(options, pictures, maps, directoryFd)) return f;
  if (RunFailure f = CheckTileBudget(options.maxTiles, layout)) return f;
  if (RunFailure f = NameResults(options, pictures, maps, layout, results)) return f;

  const quality::SharedCells cells =
      quality::ReduceShared(pictures, options.reduction, layout,
                            TileBudget(options.maxTiles, layout), options.colourZero);
  pictures.clear();
  SharedFiles files = MakeFiles(cells, layout, maps.size());
  if (RunFailure f = CheckTilesFit(layout, files.tiles)) return AtStep(f, kStepTileSetAndMap);
  if (layout.compression != Compression::kNone) {
    const int32_t reach =
        layout.compression == Compression::kZx0Vram ? kZx0VramOffset : kZx0MaxOffset;
    files.tileSet = CompressZx0(files.tileSet, reach);
    for (std::vector<uint8_t>& map : files.maps) map = CompressZx0(map, reach);
  }

  // The results, stored for the commit.
  RunFailure f = Stored(results, kPaletteFileName, files.palettes);
  if (!f) f = Stored(results, StoredName(kTileSetFileName, layout.compression), files.tileSet);
  for (size_t i = 0; i < maps.size() && !f; ++i) f = Stored(results, maps[i], files.maps[i]);
  if (!f && !options.headerPath.empty()) {
    f = StoreSharedHeader(options, files, cells, layout, results);
  }
  if (f) return AtStep(f, kStepEndRun);
  console.PrintBackgroundLine(
      cells.background, static_cast<int32_t>(std::min<int64_t>(cells.backgroundCount, INT32_MAX)));
  for (int32_t p = 0; p < layout.paletteCount; ++p) {
    console.PrintPaletteSizeLine(cells.sizes[static_cast<size_t>(p)]);
  }
  console.PrintText(std::to_string(maps.size()) + " maps, " + std::to_string(files.tiles) +
                    " tiles");
  console.EndLine();
  return {};
}

}  // namespace pcebg
