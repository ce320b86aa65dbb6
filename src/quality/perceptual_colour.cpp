// The working space of the quality reduction: sRGB values decoded to light, CIELAB (D65) of it,
// and its chroma compressed; for the hardware colours, the points of every cell (and for the
// dithers their choice axes) and the pixels of one cell. Also the picture's rows as the stages
// read them (PictureRows), from memory or a band at a time from the file.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "quality/float_lanes.h"
#include "quality/quality_stages.h"
#include "results/file_io.h"

namespace pcebg::quality {
namespace {

constexpr int32_t kChannelValues = 256;
constexpr int32_t kPointPixels = kPointWidth * kPointHeight;
constexpr int32_t kPointSums = kPointPixels * (kChannelValues - 1) + 1;  // 0..2040

// sRGB decoding, computed at compile time: x^2.4 = x^2 (x^2)^(1/5), the fifth root by Newton's
// method, so that the tables are the same whatever the machine's mathematical library.
constexpr double FifthRoot(double v) {
  double y = 1;  // from above, for v in (0, 1]
  for (int32_t i = 0; i < 100; ++i) y = (4 * y + v / (y * y * y * y)) / 5;
  return y;
}

constexpr double DecodeSrgb(double encoded) {
  if (encoded <= 0.04045) return encoded / 12.92;
  const double x = (encoded + 0.055) / 1.055;
  return x * x * FifthRoot(x * x);
}

// The light of every channel value, and of every sum of a channel over a point's pixels (the
// light of their mean value).
template <int32_t N>
struct LightTable {
  std::array<float, N> light{};
};

template <int32_t N>
constexpr LightTable<N> MakeLightTable() {
  LightTable<N> table;
  for (int32_t i = 0; i < N; ++i) {
    table.light[static_cast<size_t>(i)] =
        static_cast<float>(DecodeSrgb(static_cast<double>(i) / (N - 1)));
  }
  return table;
}

constexpr LightTable<kChannelValues> kValueLight = MakeLightTable<kChannelValues>();
constexpr LightTable<kPointSums> kSumLight = MakeLightTable<kPointSums>();

}  // namespace

HardwareColours LoadHardwareColours() {
  HardwareColours hardware;
  std::array<float, kColourCodes> red{};
  std::array<float, kColourCodes> green{};
  std::array<float, kColourCodes> blue{};
  for (int32_t c = 0; c < kColourCodes; ++c) {
    const auto code = static_cast<ColourCode>(c);
    const auto at = static_cast<size_t>(c);
    red[at] = kValueLight.light[static_cast<size_t>(DisplayedValue(RedLevel(code)))];
    green[at] = kValueLight.light[static_cast<size_t>(DisplayedValue(GreenLevel(code)))];
    blue[at] = kValueLight.light[static_cast<size_t>(DisplayedValue(BlueLevel(code)))];
  }
  Planes<kColourCodes>& shown = hardware.shown;
  ToWorkingSpace(red.data(), green.data(), blue.data(), kColourCodes, shown.l.data(),
                 shown.a.data(), shown.b.data());
  std::array<ColourCode, kColourCodes>& order = hardware.lightnessCode;
  for (int32_t c = 0; c < kColourCodes; ++c)
    order[static_cast<size_t>(c)] = static_cast<ColourCode>(c);
  std::sort(order.begin(), order.end(), [&](ColourCode x, ColourCode y) {
    const float lx = shown.l[x];
    const float ly = shown.l[y];
    return lx != ly ? lx < ly : x < y;
  });
  for (int32_t i = 0; i < kColourCodes; ++i) {
    const auto at = static_cast<size_t>(i);
    const ColourCode code = order[at];
    hardware.lightnessPlace[code] = static_cast<int16_t>(i);
    hardware.byLightness.l[at] = shown.l[code];
    hardware.byLightness.a[at] = shown.a[code];
    hardware.byLightness.b[at] = shown.b[code];
  }
  return hardware;
}

namespace {

// Calls point(r, at, sum) for every point of every row r of cells, with its place `at` among the
// row's points (cell by cell, 8 each in 2 rows of 4) and the sums of its 8 pixels' blue, green
// and red; then rowDone(r) after the row's points.
template <typename Point, typename RowDone>
void ForEachPointSum(PictureRows& picture, Point point, RowDone rowDone) {
  const PictureSize size = picture.Size();
  for (int32_t r = 0; r < size.Rows(); ++r) {
    for (int32_t py = 0; py < kPointRows; ++py) {
      const int32_t y = r * kTileSize + py * kPointHeight;
      std::array<const uint8_t*, kPointHeight> rows{};
      for (int32_t i = 0; i < kPointHeight; ++i)
        rows[static_cast<size_t>(i)] = picture.Pixel(0, y + i);
      for (int32_t x = 0; x < size.width; x += kPointWidth) {
        const int32_t o = kBytesPerPixel * x;
        std::array<int32_t, kBytesPerPixel> sum{};  // blue, green, red
        for (const uint8_t* row : rows) {
          for (int32_t c = 0; c < kBytesPerPixel; ++c) {
            sum[static_cast<size_t>(c)] += row[o + c] + row[o + kBytesPerPixel + c];
          }
        }
        point(r,
              static_cast<size_t>((x / kTileSize) * kCellPoints + py * kPointsPerRow +
                                  (x % kTileSize) / kPointWidth),
              sum);
      }
    }
    rowDone(r);
  }
}

}  // namespace

Points LoadPoints(PictureRows& picture) {
  const PictureSize size = picture.Size();
  Points points(size.Cells() * kCellPoints);
  // One row of cells at a time: the light of its points, then their working space.
  constexpr int32_t kMostRowPoints = kLargestMapColumns * kCellPoints;
  const int32_t rowPoints = size.Columns() * kCellPoints;
  std::array<float, kMostRowPoints> red{};
  std::array<float, kMostRowPoints> green{};
  std::array<float, kMostRowPoints> blue{};
  ForEachPointSum(
      picture,
      [&](int32_t /*row*/, size_t at, const std::array<int32_t, kBytesPerPixel>& sum) {
        red[at] = kSumLight.light[static_cast<size_t>(sum[2])];
        green[at] = kSumLight.light[static_cast<size_t>(sum[1])];
        blue[at] = kSumLight.light[static_cast<size_t>(sum[0])];
      },
      [&](int32_t row) {
        const auto first = static_cast<size_t>(row * rowPoints);
        ToWorkingSpace(red.data(), green.data(), blue.data(), rowPoints, points.l.data() + first,
                       points.a.data() + first, points.b.data() + first);
      });
  return points;
}

void LoadCellChoicePoints(PictureRows& picture, int32_t cell, CellPointSet& points) {
  const int32_t columns = picture.Size().Columns();
  const int32_t left = (cell % columns) * kTileSize;
  const int32_t top = (cell / columns) * kTileSize;
  std::array<const uint8_t*, kTileSize> rows{};
  for (int32_t y = 0; y < kTileSize; ++y)
    rows[static_cast<size_t>(y)] = picture.Pixel(left, top + y);
  for (int32_t py = 0; py < kPointRows; ++py) {
    for (int32_t px = 0; px < kPointsPerRow; ++px) {
      std::array<int32_t, kBytesPerPixel> sum{};  // blue, green, red
      for (int32_t i = 0; i < kPointHeight; ++i) {
        const uint8_t* row =
            rows[static_cast<size_t>(py * kPointHeight + i)] + px * kPointWidth * kBytesPerPixel;
        for (int32_t c = 0; c < kBytesPerPixel; ++c) {
          sum[static_cast<size_t>(c)] += row[c] + row[kBytesPerPixel + c];
        }
      }
      constexpr float kMean = 1.0f / kPointPixels;
      const Colour c =
          ToChoiceAxes(static_cast<float>(sum[2]) * kMean, static_cast<float>(sum[1]) * kMean,
                       static_cast<float>(sum[0]) * kMean);
      const auto at = static_cast<size_t>(py * kPointsPerRow + px);
      points.l[at] = c.l;
      points.a[at] = c.a;
      points.b[at] = c.b;
    }
  }
}

namespace {

// The red, green and blue of a cell's 64 pixels, row by row, each byte as `value` makes it.
template <typename Value>
void LoadCellChannels(PictureRows& picture, int32_t cell, Value value,
                      std::array<float, kCellPixels>& red, std::array<float, kCellPixels>& green,
                      std::array<float, kCellPixels>& blue) {
  const int32_t columns = picture.Size().Columns();
  const int32_t left = (cell % columns) * kTileSize;
  const int32_t top = (cell / columns) * kTileSize;
  for (int32_t y = 0; y < kTileSize; ++y) {
    const uint8_t* row = picture.Pixel(left, top + y);
    for (int32_t x = 0; x < kTileSize; ++x) {
      const auto at = static_cast<size_t>(y * kTileSize + x);
      red[at] = value(row[kBytesPerPixel * x + 2]);
      green[at] = value(row[kBytesPerPixel * x + 1]);
      blue[at] = value(row[kBytesPerPixel * x]);
    }
  }
}

}  // namespace

void LoadCellRgb(PictureRows& picture, int32_t cell, std::array<float, kCellPixels>& red,
                 std::array<float, kCellPixels>& green, std::array<float, kCellPixels>& blue) {
  LoadCellChannels(
      picture, cell, [](uint8_t v) { return static_cast<float>(v); }, red, green, blue);
}

void LoadCellPixels(PictureRows& picture, int32_t cell, Planes<kCellPixels>& pixels) {
  std::array<float, kCellPixels> red{};
  std::array<float, kCellPixels> green{};
  std::array<float, kCellPixels> blue{};
  LoadCellChannels(
      picture, cell, [](uint8_t v) { return kValueLight.light[v]; }, red, green, blue);
  ToWorkingSpace(red.data(), green.data(), blue.data(), kCellPixels, pixels.l.data(),
                 pixels.a.data(), pixels.b.data());
}

void LoadCellPixels(const Picture& picture, int32_t cell, Planes<kCellPixels>& pixels) {
  PictureRows rows(picture);
  LoadCellPixels(rows, cell, pixels);
}

PictureRows::PictureRows(const Picture& picture, int32_t bandRows)
    : picture_(&picture), bandRows_(bandRows) {
  const auto rowBytes = static_cast<std::ptrdiff_t>(picture.StoredRowBytes());
  if (picture.streamed.fd >= 0) return;  // no rows at hand until the first is asked for
  end_ = picture.height;
  base_ = picture.rows.data();
  origin_ = picture.topDown ? 0 : (picture.height - 1) * rowBytes;
  stride_ = picture.topDown ? rowBytes : -rowBytes;
}

void PictureRows::ReadBand(int32_t y) {
  const Picture& picture = *picture_;
  first_ = y / bandRows_ * bandRows_;
  end_ = std::min(first_ + bandRows_, picture.height);
  const int32_t count = end_ - first_;
  const size_t rowBytes = picture.StoredRowBytes();
  const size_t want = static_cast<size_t>(count) * rowBytes;
  band_.resize(static_cast<size_t>(bandRows_) * rowBytes);
  base_ = band_.data();
  // The band's stored rows follow each other in the file, from its top row or its bottom one.
  const auto stride = static_cast<std::ptrdiff_t>(rowBytes);
  stride_ = picture.topDown ? stride : -stride;
  origin_ = picture.topDown ? -first_ * stride : (end_ - 1) * stride;
  const int32_t storedFirst = picture.topDown ? first_ : picture.height - end_;
  const StreamedRows& file = picture.streamed;
  size_t got = 0;
  int error = 0;
  RunFailure fault;
  if (!ReadFullyAt(file.fd, band_.data(), want,
                   file.dataOffset + static_cast<uint64_t>(storedFirst) * rowBytes, got, error)) {
    fault = FileFailure(error, kPictureSlot, file.path);
  } else if (got != want) {  // the file was cut short since its header was checked
    fault = BadPicture(Failure::kPictureTruncated);
    fault.path = file.path;
  }
  if (!fault) return;
  std::fill_n(band_.begin(), want, uint8_t{0});
  if (!failure) failure = std::move(fault);
}

}  // namespace pcebg::quality
