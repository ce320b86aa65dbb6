// The reduction of --indexed: the picture's own palettes and indices become the palettes, tiles
// and map words as they stand; nothing is chosen.
//
//   index    a pixel's number in the picture's palette, 0..255
//   palette  index / 16: the palette of the pixel's cell
//   entry    index % 16: the four bits of the pixel in its tile
//
// The calls of the console, the files and the preview are all in EmitIndexedResults and in
// DrawCells, which the quality reduction shares.
#include "quality/indexed_reduction.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "preview/preview_screen.h"
#include "quality/cell_picture.h"
#include "reduction/region_encoder.h"
#include "run/console.h"
#include "run/messages.h"

namespace pcebg {
namespace {

constexpr int32_t kEntryBits = 4;
constexpr uint8_t kEntryMask = kPaletteEntries - 1;
constexpr int32_t kCellPixels = kTileSize * kTileSize;

int32_t PaletteOf(uint8_t index) { return index >> kEntryBits; }
int32_t EntryOf(uint8_t index) { return index & kEntryMask; }

ColourCode NearestCode(const RgbColour& colour) {
  return MakeColourCode(NearestLevel(colour[0]), NearestLevel(colour[1]), NearestLevel(colour[2]));
}

// A colour that the hardware shows exactly: each channel is the shown value of a level.
bool IsConsoleColour(const RgbColour& colour) {
  for (const uint8_t v : colour) {
    if (DisplayedValue(NearestLevel(v)) != v) return false;
  }
  return true;
}

uint8_t IndexAt(const Picture& picture, int32_t x, int32_t y) {
  return picture.indices[static_cast<size_t>(y * picture.width + x)];
}

// The palette of every map cell: the one whose entries 1-15 its pixels take. Entry 0 shows the
// same colour in every palette, so it fits any cell; a cell of entries 0 alone takes the palette
// of its top-left pixel.
RunFailure FindCellPalettes(const Picture& picture, CellPalettes& palettes) {
  const PictureSize size = picture.Size();
  if (picture.paletteColours == 0 || picture.indices.size() != static_cast<size_t>(size.Pixels())) {
    return BadPicture(Failure::kPictureNotIndexed);
  }
  for (int32_t r = 0; r < size.Rows(); ++r) {
    for (int32_t c = 0; c < size.Columns(); ++c) {
      const int32_t left = kTileSize * c;
      const int32_t top = kTileSize * r;
      int32_t palette = -1;
      for (int32_t y = top; y < top + kTileSize; ++y) {
        for (int32_t x = left; x < left + kTileSize; ++x) {
          const uint8_t index = IndexAt(picture, x, y);
          if (EntryOf(index) == 0) continue;
          if (palette < 0) palette = PaletteOf(index);
          if (PaletteOf(index) != palette) {
            const int32_t other = PaletteOf(index);
            return BadPicture(Failure::kPictureMixedCell,
                              {std::to_string(left), std::to_string(top),
                               std::to_string(std::min(palette, other)),
                               std::to_string(std::max(palette, other))});
          }
        }
      }
      if (palette < 0) palette = PaletteOf(IndexAt(picture, left, top));
      palettes[static_cast<size_t>(r * size.Columns() + c)] = static_cast<uint8_t>(palette);
    }
  }
  return {};
}

using Palettes = std::array<RegionPalette, kRegionCount>;

Palettes MakePalettes(const Picture& picture) {
  const ColourCode shared = NearestCode(picture.palette[0]);
  Palettes palettes{};
  for (int32_t p = 0; p < kRegionCount; ++p) {
    for (int32_t e = 0; e < kPaletteEntries; ++e) {
      const int32_t index = kPaletteEntries * p + e;
      palettes[static_cast<size_t>(p)][static_cast<size_t>(e)] =
          e == 0 || index >= picture.paletteColours
              ? shared
              : NearestCode(picture.palette[static_cast<size_t>(index)]);
    }
  }
  return palettes;
}

std::string ColourText(const RgbColour& colour) {
  return std::to_string(colour[0]) + ", " + std::to_string(colour[1]) + ", " +
         std::to_string(colour[2]);
}

// What the pixels use: every index, and the pixels shown with entry 0.
struct IndexUse {
  std::array<bool, kMaxPaletteColours> used{};
  int32_t entryZeroPixels = 0;
  int32_t hiddenPixels = 0;  // entry 0 of palettes 1-15 in a colour other than colour 0
};

IndexUse CountIndexUse(const Picture& picture) {
  IndexUse use;
  for (const uint8_t index : picture.indices) {
    use.used[index] = true;
    if (EntryOf(index) != 0) continue;
    ++use.entryZeroPixels;
    if (index != 0 && picture.palette[index] != picture.palette[0]) ++use.hiddenPixels;
  }
  return use;
}

// The entries that each palette's pixels use, entry 0 counted.
std::array<int32_t, kRegionCount> PaletteSizes(const IndexUse& use) {
  std::array<int32_t, kRegionCount> sizes{};
  for (int32_t p = 0; p < kRegionCount; ++p) {
    int32_t size = 1;
    for (int32_t e = 1; e < kPaletteEntries; ++e) {
      size += use.used[static_cast<size_t>(kPaletteEntries * p + e)] ? 1 : 0;
    }
    sizes[static_cast<size_t>(p)] = size;
  }
  return sizes;
}

// The notes for standard error, each a line: colours that the hardware cannot show exactly, and
// pixels of entry 0 that show colour 0 instead of their own colour.
std::vector<std::string> RoundingNotes(const Picture& picture, const IndexUse& use) {
  std::vector<std::string> notes;
  int32_t rounded = 0;
  int32_t first = -1;
  for (int32_t index = 0; index < picture.paletteColours; ++index) {
    const bool shown = use.used[static_cast<size_t>(index)] &&
                       (EntryOf(static_cast<uint8_t>(index)) != 0 || index == 0);
    if (!shown || IsConsoleColour(picture.palette[static_cast<size_t>(index)])) continue;
    if (first < 0) first = index;
    ++rounded;
  }
  if (rounded > 0) {
    const RgbColour& colour = picture.palette[static_cast<size_t>(first)];
    const ColourCode code = NearestCode(colour);
    const RgbColour shown = {static_cast<uint8_t>(DisplayedValue(RedLevel(code))),
                             static_cast<uint8_t>(DisplayedValue(GreenLevel(code))),
                             static_cast<uint8_t>(DisplayedValue(BlueLevel(code)))};
    notes.push_back(NoteLine(Note::kColoursRounded, {std::to_string(rounded), std::to_string(first),
                                                     ColourText(colour), ColourText(shown)}));
  }
  if (use.hiddenPixels > 0) {
    notes.push_back(NoteLine(Note::kEntryZeroHidden, {std::to_string(use.hiddenPixels)}));
  }
  return notes;
}

// The picture's cells: each pixel's entry, and the palette of each cell.
quality::CellPicture CellsOf(const Picture& picture, const CellPalettes& cellPalettes) {
  const PictureSize size = picture.Size();
  quality::CellPicture cells;
  cells.size = size;
  cells.entries.resize(static_cast<size_t>(size.Pixels()));
  for (int32_t c = 0; c < size.Cells(); ++c) {
    const int32_t left = (c % size.Columns()) * kTileSize;
    const int32_t top = (c / size.Columns()) * kTileSize;
    uint8_t* cell = cells.entries.data() + static_cast<size_t>(c * kCellPixels);
    for (int32_t y = 0; y < kTileSize; ++y) {
      for (int32_t x = 0; x < kTileSize; ++x) {
        cell[y * kTileSize + x] =
            static_cast<uint8_t>(EntryOf(IndexAt(picture, left + x, top + y)));
      }
    }
  }
  cells.cellPalette.assign(cellPalettes.begin(), cellPalettes.begin() + size.Cells());
  cells.palettes = MakePalettes(picture);
  return cells;
}

// Prints the background line and a palette size line for each palette, writes the palettes and
// the tiles (Region by Region for a picture of the Regions' grid, else in map order) with the
// cells on the preview, and the notes on standard error.
void EmitIndexedResults(const quality::CellPicture& cells,
                        const std::array<int32_t, kRegionCount>& sizes,
                        const std::vector<std::string>& notes, Run& run) {
  run.console.PrintBackgroundLine(run.state.backgroundColour, run.state.backgroundCount);
  const bool byRegion = cells.size.IsRegionGrid();
  RegionIndices& indices = run.state.region.indices;
  for (int32_t r = 0; r < kRegionCount; ++r) {
    run.console.PrintPaletteSizeLine(sizes[static_cast<size_t>(r)]);
    if (!byRegion) {
      WriteRegionPalette(run.files[kPaletteSlot], cells.palettes[static_cast<size_t>(r)]);
      continue;
    }
    quality::CopyRegionIndices(cells, r, indices);
    quality::DrawCells(cells, quality::RegionBlock(r));
    WriteRegionPalette(run.files[kPaletteSlot], cells.palettes[static_cast<size_t>(r)]);
    WriteRegionTiles(run.files[kRawTileSlotStage1], indices);
  }
  if (!byRegion) {
    quality::DrawCells(cells, quality::WholeMap(cells.size));
    WriteCellTiles(run.files[kRawTileSlotStage1], cells.entries);
  }
  PresentPreview();
  for (const std::string& note : notes) std::fputs(note.c_str(), stderr);
}

}  // namespace

RunFailure CheckIndexedPicture(const Picture& picture) {
  CellPalettes palettes{};
  return FindCellPalettes(picture, palettes);
}

RunFailure RunIndexedRegionPass(Run& run, const Picture& picture) {
  RunState& state = run.state;
  if (RunFailure failure = FindCellPalettes(picture, state.cellPalettes)) return failure;
  const quality::CellPicture cells = CellsOf(picture, state.cellPalettes);
  const IndexUse use = CountIndexUse(picture);
  state.backgroundColour = cells.palettes[0][0];
  state.backgroundCount = use.entryZeroPixels;
  EmitIndexedResults(cells, PaletteSizes(use), RoundingNotes(picture, use), run);
  return {};
}

}  // namespace pcebg
