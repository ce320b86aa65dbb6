// Palettes that show a picture exactly: for a picture drawn only in hardware colours whose cells
// can share the run's palettes (16, or those of --palettes) of colour 0 and 15 more colours. Two
// ways are tried:
//   1. for a 352 x 224 picture with 16 palettes, the Regions: every 88 x 56 Region its own
//      palette, when some colour can be colour 0 of all (every Region holds at most 15 others);
//   2. the cells, most colourful first, each put into the palette that it adds the fewest new
//      colours to, colour 0 being the picture's most frequent colour.
// Such a picture is then mapped to its nearest entries, which are its own colours.
#include <algorithm>
#include <bitset>

#include "quality/quality_work.h"

namespace pcebg::quality {
namespace {

constexpr int32_t kChannelValues = 256;
constexpr int32_t kLevels = 8;  // of each channel
constexpr int32_t kFreeEntries = kEntries - 1;
constexpr int16_t kNotShown = -1;

// The level of every channel value that the hardware shows, kNotShown for the others.
struct ShownLevels {
  std::array<int16_t, kChannelValues> level{};
};

constexpr ShownLevels MakeShownLevels() {
  ShownLevels levels;
  levels.level.fill(kNotShown);
  for (int32_t l = 0; l < kLevels; ++l)
    levels.level[static_cast<size_t>(DisplayedValue(l))] = static_cast<int16_t>(l);
  return levels;
}

constexpr ShownLevels kShownLevels = MakeShownLevels();

using ColourSet = std::bitset<kColourCodes>;

// The ColourCode of every pixel, cell by cell; false if a pixel is not a hardware colour.
bool ReadHardwareCodes(const Picture& picture,
                       std::array<ColourCode, kLargestPicturePixels>& codes) {
  const int32_t columns = picture.Size().Columns();
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.rows.data() + PixelOffset(picture, 0, y);
    int32_t missing = 0;
    for (int32_t x = 0; x < picture.width; ++x) {
      const int32_t r = kShownLevels.level[row[kBytesPerPixel * x + 2]];
      const int32_t g = kShownLevels.level[row[kBytesPerPixel * x + 1]];
      const int32_t b = kShownLevels.level[row[kBytesPerPixel * x]];
      missing |= r | g | b;  // kNotShown is the only negative value
      codes[static_cast<size_t>(CellPixelIndex(columns, x, y))] = static_cast<ColourCode>(
          MakeColourCode(r & (kLevels - 1), g & (kLevels - 1), b & (kLevels - 1)));
    }
    if (missing < 0) return false;
  }
  return true;
}

void SetPalette(const QualityWork& work, ColourCode shared, const ColourSet& colours,
                Palette& palette) {
  palette = {};
  palette.code.fill(shared);
  palette.entries = 1;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (colours[static_cast<size_t>(c)] && c != shared) {
      palette.code[static_cast<size_t>(palette.entries++)] = static_cast<ColourCode>(c);
    }
  }
  for (size_t k = 0; k < kEntries; ++k) {
    const ColourCode code = palette.code[k];
    palette.at.l[k] = work.hardware.l[code];
    palette.at.a[k] = work.hardware.a[code];
    palette.at.b[k] = work.hardware.b[code];
  }
}

// The most frequent of the colours in `allowed`, the lowest on a tie.
ColourCode MostFrequent(const std::array<int32_t, kColourCodes>& counts, const ColourSet& allowed) {
  ColourCode best = 0;
  int32_t most = -1;
  for (int32_t c = 0; c < kColourCodes; ++c) {
    if (allowed[static_cast<size_t>(c)] && counts[static_cast<size_t>(c)] > most) {
      most = counts[static_cast<size_t>(c)];
      best = static_cast<ColourCode>(c);
    }
  }
  return best;
}

bool FitRegions(const std::array<ColourSet, kCells>& cellColours,
                const std::array<int32_t, kColourCodes>& counts, QualityWork& work,
                ColourCode& shared) {
  // Only a picture of the Regions' size, with a palette for each Region.
  if (!work.size.IsRegionGrid() || work.paletteCount != kRegionCount) return false;
  std::array<ColourSet, kPalettes> regionColours{};
  for (int32_t c = 0; c < kMapCells; ++c) {
    regionColours[kRegionPalettes[static_cast<size_t>(c)]] |= cellColours[static_cast<size_t>(c)];
  }
  // Colour 0 must be one of the colours of every Region that holds 16.
  ColourSet allowed;
  for (int32_t c = 0; c < kColourCodes; ++c)
    allowed[static_cast<size_t>(c)] = counts[static_cast<size_t>(c)] > 0;
  for (const ColourSet& colours : regionColours) {
    if (colours.count() > kEntries) return false;
    if (colours.count() == kEntries) allowed &= colours;
  }
  if (allowed.none()) return false;
  shared = MostFrequent(counts, allowed);
  for (int32_t p = 0; p < kPalettes; ++p) {
    SetPalette(work, shared, regionColours[static_cast<size_t>(p)],
               work.palettes[static_cast<size_t>(p)]);
  }
  work.groups = kRegionPalettes;
  return true;
}

bool FitCells(const std::array<ColourSet, kCells>& cellColours,
              const std::array<int32_t, kColourCodes>& counts, QualityWork& work,
              ColourCode& shared) {
  ColourSet present;
  for (int32_t c = 0; c < kColourCodes; ++c)
    present[static_cast<size_t>(c)] = counts[static_cast<size_t>(c)] > 0;
  shared = MostFrequent(counts, present);
  ColourSet zero;
  zero[shared] = true;
  std::array<int32_t, kCells>& order = work.cellOrder;
  for (int32_t c = 0; c < work.cells; ++c) order[static_cast<size_t>(c)] = c;
  std::sort(order.begin(), order.begin() + work.cells, [&](int32_t x, int32_t y) {
    const size_t cx = cellColours[static_cast<size_t>(x)].count();
    const size_t cy = cellColours[static_cast<size_t>(y)].count();
    return cx != cy ? cx > cy : x < y;
  });
  std::array<ColourSet, kPalettes> paletteColours{};
  for (int32_t i = 0; i < work.cells; ++i) {
    const int32_t c = order[static_cast<size_t>(i)];
    const ColourSet colours = cellColours[static_cast<size_t>(c)] & ~zero;
    int32_t best = -1;
    size_t fewest = 0;
    for (int32_t p = 0; p < work.paletteCount; ++p) {
      const ColourSet& held = paletteColours[static_cast<size_t>(p)];
      const size_t added = (colours & ~held).count();
      if ((held | colours).count() > kFreeEntries) continue;
      if (best < 0 || added < fewest) {
        best = p;
        fewest = added;
      }
    }
    if (best < 0) return false;
    paletteColours[static_cast<size_t>(best)] |= colours;
    work.groups[static_cast<size_t>(c)] = static_cast<uint8_t>(best);
  }
  for (int32_t p = 0; p < work.paletteCount; ++p) {
    SetPalette(work, shared, paletteColours[static_cast<size_t>(p)],
               work.palettes[static_cast<size_t>(p)]);
  }
  return true;
}

}  // namespace

bool FindExactPalettes(const Picture& picture, QualityWork& work, ColourCode& shared) {
  static std::array<ColourCode, kLargestPicturePixels> codes;
  if (!ReadHardwareCodes(picture, codes)) return false;
  static std::array<ColourSet, kCells> cellColours;
  std::array<int32_t, kColourCodes> counts{};
  for (int32_t c = 0; c < work.cells; ++c) {
    cellColours[static_cast<size_t>(c)].reset();
    for (int32_t i = 0; i < kCellPixels; ++i) {
      const ColourCode code = codes[static_cast<size_t>(c * kCellPixels + i)];
      cellColours[static_cast<size_t>(c)][code] = true;
      ++counts[code];
    }
  }
  return FitRegions(cellColours, counts, work, shared) ||
         FitCells(cellColours, counts, work, shared);
}

}  // namespace pcebg::quality
