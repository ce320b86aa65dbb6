// The reduction of --quality, --dither and --dither=ordered: the terms that its files share and
// its stages, each with what it takes and what it gives.
//
//   working space   CIELAB (D65) of the picture's sRGB values, its chroma compressed by
//                   1 / (1 + 0.015 C) so that distances there follow how far apart colours look
//                   (the eye tells saturated colours apart less finely than CIELAB spaces them)
//   point           the mean colour of 2 x 4 pixels of a cell (2 wide, 4 high): close to what
//                   the eye sees at viewing distance, and an eighth of the work of fitting to
//                   every pixel
//   group           the cells that show one palette; every cell may take any of the palettes
//   entry           a palette colour; entry 0 of every palette is colour 0, shared by all
//   mix             a colour between two near entries of a palette, which a dither can show
//   choice axes     sRGB turned to luma and the two chroma differences (blue and red against the
//                   luma), these weighed by sqrt(2): a linear space, where the eye's averaging of
//                   neighbouring pixels happens, in which the dithers choose and mix their entries
//
// The stages, in order: the points (perceptual_colour), a first grouping of the cells by their
// mean colour (cell_groups), a palette fitted to each group and colour 0 chosen (palette_fit),
// every cell moved to the palette that shows it best (cell_groups), the pixels mapped to entries
// (palette_mapping, error_diffusion) and the results written (quality_reduction). A picture drawn
// in hardware colours that fit the palettes takes its palettes exactly (exact_palettes). Every
// table lives in the run: what a stage gives is its own to the caller, what it works in is its
// own until it returns.
//
// Everything is plain float arithmetic in a fixed order (no library functions whose last bit
// may differ between machines, no threads, no seeds), so a picture gives the same bytes on
// every run and machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quality/float_lanes.h"
#include "readers/picture_file.h"
#include "reduction/conversion_types.h"

namespace pcebg::quality {

constexpr int32_t kPalettes = kRegionCount;  // the most palettes that a run has
constexpr int32_t kEntries = kPaletteEntries;
constexpr int32_t kCellPixels = kTileSize * kTileSize;  // 64
constexpr int32_t kPointWidth = 2;                      // a point is 2 x 4 pixels
constexpr int32_t kPointHeight = 4;
constexpr int32_t kPointsPerRow = kTileSize / kPointWidth;
constexpr int32_t kPointRows = kTileSize / kPointHeight;
constexpr int32_t kCellPoints = kPointsPerRow * kPointRows;  // 8
constexpr int32_t kMaxBoxes = kEntries > kPalettes ? kEntries : kPalettes;
constexpr float kFar = 1e30f;
static_assert(kCellPixels % kLanes == 0 && kCellPoints % kLanes == 0 && kColourCodes % kLanes == 0);

// The numbers rounded up to whole groups of four lanes, which the tables of one number per cell
// hold, so that their loops may take four cells at a time.
inline int32_t InWholeLanes(int32_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

struct Colour {
  float l = 0;
  float a = 0;
  float b = 0;
};

inline float SquaredDistance(float l, float a, float b, const Colour& c) {
  const float dl = l - c.l;
  const float da = a - c.a;
  const float db = b - c.b;
  return dl * dl + da * da + db * db;
}

// A fixed number of colours, one array per coordinate so that the loops over them vectorise.
template <size_t N>
struct Planes {
  std::array<float, N> l{};
  std::array<float, N> a{};
  std::array<float, N> b{};
};

// The colours of a picture's points or cells, as many as the picture has: one vector per
// coordinate, each `count` long rounded up to whole lanes (the rest 0).
struct Points {
  int32_t count = 0;
  std::vector<float> l, a, b;

  Points() = default;
  explicit Points(int32_t n)
      : count(n),
        l(static_cast<size_t>(InWholeLanes(n))),
        a(static_cast<size_t>(InWholeLanes(n))),
        b(static_cast<size_t>(InWholeLanes(n))) {}
  int32_t Cells() const { return count / kCellPoints; }  // of points, 8 a cell
};

// A palette: its entries as ColourCodes and in the working space. Entries from `entries` on
// repeat entry 0, so that a loop over all 16 finds the same nearest entry (ties go to the
// lowest) and never chooses one of them.
struct Palette {
  int32_t entries = 0;
  std::array<ColourCode, kEntries> code{};
  Planes<kEntries> at;

  Colour Entry(int32_t k) const {
    const auto n = static_cast<size_t>(k);
    return {at.l[n], at.a[n], at.b[n]};
  }
};

// The run's palettes, colour 0 in entry 0 of each; the first `count` are the layout's.
struct RunPalettes {
  std::array<Palette, kPalettes> palettes{};
  int32_t count = 0;
  ColourCode shared = 0;  // colour 0

  std::span<const Palette> InUse() const { return {palettes.data(), static_cast<size_t>(count)}; }
};

// The palette that each cell takes (a number below the run's count), for every cell and on to
// whole lanes.
using CellGroups = std::vector<uint8_t>;

// The palettes and the palette of every cell.
struct PaletteChoice {
  RunPalettes palettes;
  CellGroups groups;
};

// Every pixel's entry in its cell's palette: cell by cell in map order, 64 each in rows of 8.
using CellIndices = std::vector<uint8_t>;

// The place of pixel (x, y) among the indices of a map `columns` cells wide.
inline int32_t CellPixelIndex(int32_t columns, int32_t x, int32_t y) {
  return ((y / kTileSize) * columns + x / kTileSize) * kCellPixels + (y % kTileSize) * kTileSize +
         x % kTileSize;
}

// Every ColourCode as the hardware shows it, in the working space, and in order of lightness
// (of ColourCode on a tie) for the searches of the nearest hardware colour.
struct HardwareColours {
  Planes<kColourCodes> shown;
  Planes<kColourCodes> byLightness;
  std::array<ColourCode, kColourCodes> lightnessCode{};  // the ColourCode of each place
  std::array<int16_t, kColourCodes> lightnessPlace{};    // the place of each ColourCode

  Colour Of(ColourCode code) const { return {shown.l[code], shown.a[code], shown.b[code]}; }
};

// The choice axes of an sRGB colour (channels 0..255).
constexpr float kChromaWeight = 1.4142136f;
constexpr float kLumaRed = 0.299f;
constexpr float kLumaGreen = 0.587f;
constexpr float kLumaBlue = 0.114f;

constexpr Colour ToChoiceAxes(float red, float green, float blue) {
  const float y = kLumaRed * red + kLumaGreen * green + kLumaBlue * blue;
  return {y, kChromaWeight * (blue - y), kChromaWeight * (red - y)};
}

// The choice axes of a ColourCode as the hardware shows it.
inline Colour ShownOnChoiceAxes(ColourCode code) {
  return ToChoiceAxes(static_cast<float>(DisplayedValue(RedLevel(code))),
                      static_cast<float>(DisplayedValue(GreenLevel(code))),
                      static_cast<float>(DisplayedValue(BlueLevel(code))));
}

// The rows of the picture as the stages read them: straight from the picture where it holds its
// rows; where they stay in its file (a 24-bit BMP), a band of `bandRows` rows at a time (from a
// multiple of bandRows), read again whenever a stage asks for a row outside the band it has. A
// band that the file cannot give reads as black, and the first such failure is kept in `failure`
// for the run to end with.
class PictureRows {
 public:
  explicit PictureRows(const Picture& picture, int32_t bandRows = kTileSize);
  const Picture& Of() const { return *picture_; }
  PictureSize Size() const { return picture_->Size(); }
  // The blue byte of pixel (x, y), the rest of its row after it; it stays valid until a row of
  // another band is asked for.
  const uint8_t* Pixel(int32_t x, int32_t y) {
    if (y < first_ || y >= end_) ReadBand(y);
    return base_ + (origin_ + static_cast<std::ptrdiff_t>(y) * stride_ +
                    static_cast<std::ptrdiff_t>(x) * kBytesPerPixel);
  }

  RunFailure failure;

 private:
  void ReadBand(int32_t y);

  const Picture* picture_;
  int32_t bandRows_;
  int32_t first_ = 0;  // the rows at hand: first_ .. end_ - 1
  int32_t end_ = 0;
  // Row y starts at base_ + origin_ + y * stride_ (the stride negative for bottom-up rows).
  const uint8_t* base_ = nullptr;
  std::ptrdiff_t origin_ = 0;
  std::ptrdiff_t stride_ = 0;
  PictureBytes band_;
};

// The 8 points of one cell, in 2 rows of 4.
struct CellPointSet {
  std::array<float, kCellPoints> l{}, a{}, b{};
};

// Where the measures of the cells take each cell's points from: the table of a picture's points
// in the working space, or (a dither) the picture itself, on the choice axes, a cell at a time,
// so that no table of those is ever made.
struct CellPointSource {
  const Points* table = nullptr;
  PictureRows* picture = nullptr;  // on the choice axes, where there is no table

  int32_t Cells() const { return table != nullptr ? table->Cells() : picture->Size().Cells(); }
  void Load(int32_t cell, CellPointSet& into) const;
};

// How many colours the loops that run once per pixel take at a time: four, or eight on a
// processor with AVX2 (the same bits either way).
enum class Lanes : uint8_t { kFour, kEight };

// A palette's first `entries` entries, each coordinate repeated in every lane, for the search
// of the nearest entry of pixels, as wide as `lanes`: entry k from k * width on.
struct SpreadLanes {
  Lanes lanes = Lanes::kFour;
  int32_t entries = 0;
  alignas(kMostLanes * sizeof(float)) std::array<float, kEntries * kMostLanes> l{};
  alignas(kMostLanes * sizeof(float)) std::array<float, kEntries * kMostLanes> a{};
  alignas(kMostLanes * sizeof(float)) std::array<float, kEntries * kMostLanes> b{};
};

// colour_lanes.cpp: the lanes of this machine; the working space of n colours given as light
// (n a multiple of 8) into toL, toA and toB; a palette's entries (coordinates `at`) spread over
// the lanes; the nearest of them to each of a cell's 64 colours x, y and z (the lowest entry on
// a tie) into indices.
Lanes MachineLanes();
void ToWorkingSpace(const float* red, const float* green, const float* blue, int32_t n, float* toL,
                    float* toA, float* toB, Lanes lanes = MachineLanes());
void SpreadOverLanes(const Planes<kEntries>& at, int32_t entries, Lanes lanes, SpreadLanes& spread);
void NearestEntries(const SpreadLanes& spread, const float* x, const float* y, const float* z,
                    uint8_t* indices);

// perceptual_colour.cpp: the hardware colours; the points of a picture, cell by cell, 8 each in
// 2 rows of 4, in the working space; the points of one cell on the choice axes; the 64 pixels of
// one cell in the working space, and in sRGB (each channel 0..255). The forms that take the
// Picture itself read its rows afresh on every call: for a picture that holds them.
HardwareColours LoadHardwareColours();
Points LoadPoints(PictureRows& picture);
void LoadCellChoicePoints(PictureRows& picture, int32_t cell, CellPointSet& points);
void LoadCellPixels(PictureRows& picture, int32_t cell, Planes<kCellPixels>& pixels);
void LoadCellPixels(const Picture& picture, int32_t cell, Planes<kCellPixels>& pixels);
void LoadCellRgb(PictureRows& picture, int32_t cell, std::array<float, kCellPixels>& red,
                 std::array<float, kCellPixels>& green, std::array<float, kCellPixels>& blue);

// box_split.cpp: splits the colours of l, a and b that `members` names into at most `boxes`
// boxes, always the box with the largest squared error next, at the mean of its widest
// coordinate; the boxes' means are the centres. Returns the number of boxes; reorders members.
int32_t SplitIntoBoxes(const float* l, const float* a, const float* b, std::span<int32_t> members,
                       int32_t boxes, std::array<Colour, kMaxBoxes>& centres);

// cell_groups.cpp: the mean colour of each cell's points; the first groups, by the cells' mean
// colours, as many as `palettes`; then every cell moved to the palette that shows its points
// best. With `mixes` (a dither) the points and means are those on the choice axes, and the
// palettes are measured there, counting what the dither can mix.
Points MeanOfCells(const CellPointSource& points);
CellGroups GroupCellsByColour(const Points& means, int32_t palettes);
CellGroups MoveCellsToBestPalettes(const CellPointSource& points, const Points& means,
                                   std::span<const Palette> palettes, bool mixes,
                                   const CellGroups& groups);

// palette_fit.cpp: a palette for every group (`count` of them), colour 0 chosen (or the one
// given) and put into every palette.
RunPalettes FitPalettes(const Points& points, const CellGroups& groups, int32_t count,
                        const HardwareColours& hardware,
                        std::optional<ColourCode> colourZero = std::nullopt);

// exact_palettes.cpp: for a picture drawn only in hardware colours whose cells fit `count`
// palettes of colour 0 and 15 more, those palettes and groups; nothing when the picture is not
// such. With colourZero, colour 0 is that colour, and each palette holds 15 of the picture's.
std::optional<PaletteChoice> FindExactPalettes(PictureRows& picture, int32_t count,
                                               const HardwareColours& hardware,
                                               std::optional<ColourCode> colourZero = std::nullopt);

// palette_mapping.cpp: every pixel given its nearest entry, or (ordered) the nearest entry to its
// colour moved by a threshold of its place.
CellIndices MapToNearestEntries(PictureRows& picture, const PaletteChoice& choice);
CellIndices MapWithOrderedDither(PictureRows& picture, const PaletteChoice& choice);

// Where the error of a dither may cross from a cell into the cells next to it: for each cell in
// map order, the bits of the neighbours that it may carry its error to.
enum CarryBits : uint8_t {
  kCarryRight = 1,
  kCarryLeft = 2,
  kCarryBelow = 4,
  kCarryBelowRight = 8,
  kCarryBelowLeft = 16,
  kCarryAll = 31,
};
using CarryRule = std::vector<uint8_t>;

// error_diffusion.cpp: every pixel given an entry by serpentine error diffusion; with a rule, an
// error crosses into another cell only where the rule lets it (without, everywhere, eight lanes
// at a time where `lanes` says so).
CellIndices MapWithErrorDiffusion(PictureRows& picture, const PaletteChoice& choice,
                                  const CarryRule* rule = nullptr, Lanes lanes = MachineLanes());

}  // namespace pcebg::quality
