// The names of a run's working and result files, which live in the output directory, and the
// numbers by which a failure report names them.
#pragma once

#include <array>
#include <string>

namespace pcebg {

// The results are committed in this order: PaletteFile, TileSetFile, MapFile.
constexpr const char* kColourCodeFileName = "9bit.tmp";
constexpr const char* kPaletteFileName = "bmp.pal";
constexpr const char* kRawTileFileName = "rawblks.tmp";
constexpr const char* kTileSetFileName = "bmp.set";
constexpr const char* kMapFileName = "bmp.map";
constexpr std::array<const char*, 3> kResultFileNames = {kPaletteFileName, kTileSetFileName,
                                                         kMapFileName};

// The name of a run's file in the output directory (empty: the current one).
inline std::string InDirectory(const std::string& directory, const char* name) {
  return directory.empty() ? std::string(name) : directory + "/" + name;
}

}  // namespace pcebg
