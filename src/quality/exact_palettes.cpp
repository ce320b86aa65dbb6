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
#include <numeric>
#include <optional>
#include <vector>

#include "quality/quality_stages.h"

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

// The colours of every cell, and how many pixels show each colour.
struct PictureColours {
  std::vector<ColourSet> cells;
  std::array<int32_t, kColourCodes> counts{};
};

// The ColourCodes of row y of the picture; false if a pixel is not a hardware colour.
bool ReadHardwareRow(PictureRows& picture, int32_t y,
                     std::array<ColourCode, kLargestPictureWidth>& codes) {
  const uint8_t* row = picture.Pixel(0, y);
  int32_t missing = 0;
  for (int32_t x = 0; x < picture.Size().width; ++x) {
    const int32_t r = kShownLevels.level[row[kBytesPerPixel * x + 2]];
    const int32_t g = kShownLevels.level[row[kBytesPerPixel * x + 1]];
    const int32_t b = kShownLevels.level[row[kBytesPerPixel * x]];
    missing |= r | g | b;  // kNotShown is the only negative value
    codes[static_cast<size_t>(x)] = static_cast<ColourCode>(
        MakeColourCode(r & (kLevels - 1), g & (kLevels - 1), b & (kLevels - 1)));
  }
  return missing >= 0;
}

// The colours of a picture drawn only in hardware colours; nothing if a pixel is not one. Most
// pictures that are not such end in the first row, before the table of the cells is made.
std::optional<PictureColours> ReadPictureColours(PictureRows& picture) {
  std::array<ColourCode, kLargestPictureWidth> codes{};
  if (!ReadHardwareRow(picture, 0, codes)) return std::nullopt;
  const int32_t columns = picture.Size().Columns();
  PictureColours colours;
  colours.cells.resize(static_cast<size_t>(picture.Size().Cells()));
  for (int32_t y = 0; y < picture.Size().height; ++y) {
    if (y > 0 && !ReadHardwareRow(picture, y, codes)) return std::nullopt;
    ColourSet* row = colours.cells.data() + static_cast<size_t>((y / kTileSize) * columns);
    for (int32_t x = 0; x < picture.Size().width; ++x) {
      const ColourCode code = codes[static_cast<size_t>(x)];
      row[x / kTileSize][code] = true;
      ++colours.counts[code];
    }
  }
  return colours;
}

void SetPalette(const HardwareColours& hardware, ColourCode shared, const ColourSet& colours,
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
    const Colour c = hardware.Of(palette.code[k]);
    palette.at.l[k] = c.l;
    palette.at.a[k] = c.a;
    palette.at.b[k] = c.b;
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

// Way 1: a palette for each Region.
std::optional<PaletteChoice> FitRegions(const PictureColours& colours, PictureSize size,
                                        int32_t count, const HardwareColours& hardware) {
  // Only a picture of the Regions' size, with a palette for each Region.
  if (!size.IsRegionGrid() || count != kRegionCount) return std::nullopt;
  std::array<ColourSet, kPalettes> regionColours{};
  for (int32_t c = 0; c < kMapCells; ++c) {
    regionColours[kRegionPalettes[static_cast<size_t>(c)]] |= colours.cells[static_cast<size_t>(c)];
  }
  // Colour 0 must be one of the colours of every Region that holds 16.
  ColourSet allowed;
  for (int32_t c = 0; c < kColourCodes; ++c)
    allowed[static_cast<size_t>(c)] = colours.counts[static_cast<size_t>(c)] > 0;
  for (const ColourSet& held : regionColours) {
    if (held.count() > kEntries) return std::nullopt;
    if (held.count() == kEntries) allowed &= held;
  }
  if (allowed.none()) return std::nullopt;
  PaletteChoice choice;
  choice.palettes.count = count;
  choice.palettes.shared = MostFrequent(colours.counts, allowed);
  for (int32_t p = 0; p < kPalettes; ++p) {
    SetPalette(hardware, choice.palettes.shared, regionColours[static_cast<size_t>(p)],
               choice.palettes.palettes[static_cast<size_t>(p)]);
  }
  choice.groups.assign(kRegionPalettes.begin(), kRegionPalettes.begin() + kMapCells);
  return choice;
}

// Way 2: the cells, most colourful first, each in the palette that it adds the fewest colours to.
std::optional<PaletteChoice> FitCells(const PictureColours& colours, int32_t count,
                                      const HardwareColours& hardware,
                                      std::optional<ColourCode> colourZero) {
  ColourSet present;
  for (int32_t c = 0; c < kColourCodes; ++c)
    present[static_cast<size_t>(c)] = colours.counts[static_cast<size_t>(c)] > 0;
  const ColourCode shared = colourZero.value_or(MostFrequent(colours.counts, present));
  ColourSet zero;
  zero[shared] = true;
  const auto cells = static_cast<int32_t>(colours.cells.size());
  std::vector<int32_t> order(static_cast<size_t>(cells));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
    const size_t cx = colours.cells[static_cast<size_t>(x)].count();
    const size_t cy = colours.cells[static_cast<size_t>(y)].count();
    return cx != cy ? cx > cy : x < y;
  });
  PaletteChoice choice;
  choice.groups.resize(static_cast<size_t>(InWholeLanes(cells)));
  std::array<ColourSet, kPalettes> paletteColours{};
  for (const int32_t c : order) {
    const ColourSet added = colours.cells[static_cast<size_t>(c)] & ~zero;
    int32_t best = -1;
    size_t fewest = 0;
    for (int32_t p = 0; p < count; ++p) {
      const ColourSet& held = paletteColours[static_cast<size_t>(p)];
      const size_t adds = (added & ~held).count();
      if ((held | added).count() > kFreeEntries) continue;
      if (best < 0 || adds < fewest) {
        best = p;
        fewest = adds;
      }
    }
    if (best < 0) return std::nullopt;
    paletteColours[static_cast<size_t>(best)] |= added;
    choice.groups[static_cast<size_t>(c)] = static_cast<uint8_t>(best);
  }
  choice.palettes.count = count;
  choice.palettes.shared = shared;
  for (int32_t p = 0; p < count; ++p) {
    SetPalette(hardware, shared, paletteColours[static_cast<size_t>(p)],
               choice.palettes.palettes[static_cast<size_t>(p)]);
  }
  return choice;
}

}  // namespace

std::optional<PaletteChoice> FindExactPalettes(PictureRows& picture, int32_t count,
                                               const HardwareColours& hardware,
                                               std::optional<ColourCode> colourZero) {
  const std::optional<PictureColours> colours = ReadPictureColours(picture);
  if (!colours) return std::nullopt;
  // The Regions' own palettes take colour 0 from the picture; a given one goes by the cells.
  if (std::optional<PaletteChoice> regions =
          colourZero ? std::nullopt : FitRegions(*colours, picture.Size(), count, hardware)) {
    return regions;
  }
  return FitCells(*colours, count, hardware, colourZero);
}

}  // namespace pcebg::quality
