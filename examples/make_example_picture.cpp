// Writes the example picture of `make run`: a 352 x 224, 24-bit BMP of a small landscape, drawn
// from integer formulas so that every build makes the same bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// A row of 352 pixels takes 1056 bytes, a multiple of 4, so main can write BMP rows without
// padding.
constexpr int kWidth = 352;
constexpr int kHeight = 224;
constexpr int kHorizon = 130;

// Channels are plain ints, so a formula may leave 0 to 255; main clamps each one before storing
// it.
struct Rgb {
  int r, g, b;
};

int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// A repeatable ripple from a small integer hash.
int Hash(int x, int y) {
  // Unsigned arithmetic wraps around by definition, so the result, 0 to 255, is the same on every
  // platform.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<int>((h ^ (h >> 16)) & 255);
}

// The y of a ridge's outline: a triangle wave, smaller meaning higher, roughened by 0 to 7 rows in
// steps 6 pixels wide. With period 140, amplitude 40 and base 130, x = 70 gives tri = 70 and 130 -
// 40 = 90, less the roughness. The period also seeds the hash, so ridges of different periods
// differ in their steps.
int RidgeHeight(int x, int period, int amplitude, int base) {
  const int phase = x % period;
  const int tri = phase < period / 2 ? phase : period - phase;
  return base - tri * amplitude / (period / 2) - (Hash(x / 6, period) & 7);
}

// The first match wins, so the order of the tests is the order of the layers, front to back.
Rgb PixelAt(int x, int y) {
  const int sunX = 250, sunY = 92, sunR = 26;
  const int dx = x - sunX, dy = y - sunY;
  if (y < kHorizon) {
    // Green falls from 228 at the top row of the disc (dy = -25) to 128 at the bottom one (dy =
    // 25).
    if (dx * dx + dy * dy < sunR * sunR) return {255, 230 - (dy + sunR) * 2, 120};
    Rgb sky{40 + y * 170 / kHorizon, 60 + y * 90 / kHorizon, 170 - y * 90 / kHorizon};
    // Positive while the squared distance is below 36000, about 189 pixels from the sun's centre.
    // At the edge of the disc it adds about 98 to red and 55 to green.
    const int glow = 9000 - (dx * dx + dy * dy) / 4;
    if (glow > 0) sky = {Clamp(sky.r + glow / 90), Clamp(sky.g + glow / 160), sky.b};
    if (y < RidgeHeight(x, 140, 40, kHorizon) && y > RidgeHeight(x, 140, 40, kHorizon) - 80) {
      if (y >= RidgeHeight(x + 37, 96, 55, kHorizon + 4)) return {70, 50, 90};
    }
    if (y >= RidgeHeight(x + 37, 96, 55, kHorizon + 4)) return {70 + (x & 15), 50, 90};
    // Tested after the nearer ridge, which therefore hides this one where they overlap.
    if (y >= RidgeHeight(x, 140, 40, kHorizon - 20)) return {110, 80, 120};
    return sky;
  }
  // The sea: the sky's colours broken by ripples, the sun's path in the middle.
  const int depth = y - kHorizon;
  const int ripple = (Hash(x / 3, y / 2) & 31) - 16;
  // The path narrows towards the viewer: columns 201 to 299 at the horizon, 232 to 268 in the
  // bottom row. The hash leaves out about a quarter of its pixels, and being tested first, the
  // path also crosses the pier.
  if (x > sunX - 30 + depth / 3 - 20 && x < sunX + 30 - depth / 3 + 20 && (Hash(x, y) & 3) != 0) {
    return {Clamp(240 + ripple), Clamp(170 + ripple), 90};
  }
  if (y > 200) {
    const bool check = ((x / 16) + (y / 8)) % 2 == 0;  // a tiled pier along the bottom
    return check ? Rgb{120, 72, 40} : Rgb{88, 50, 28};
  }
  return {Clamp(30 + depth + ripple), Clamp(70 + depth / 2 + ripple), Clamp(140 - depth + ripple)};
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.bmp\n", argv[0]);
    return 2;
  }
  const size_t rowBytes = kWidth * 3;
  // Filled with zeros, so header fields not set below, such as the compression, read as 0.
  std::vector<uint8_t> bytes(54 + rowBytes * kHeight, 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  Put32(bytes, 2, static_cast<uint32_t>(bytes.size()));
  Put32(bytes, 10, 54);
  Put32(bytes, 14, 40);
  Put32(bytes, 18, kWidth);
  Put32(bytes, 22, kHeight);
  // Planes and bits per pixel are 16-bit fields whose high bytes are already zero.
  bytes[26] = 1;
  bytes[28] = 24;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = PixelAt(x, y);
      // Rows are stored bottom-up: y = 223 lands at offset 54, right after the headers.
      const size_t at =
          54 + static_cast<size_t>(kHeight - 1 - y) * rowBytes + 3 * static_cast<size_t>(x);
      bytes[at] = static_cast<uint8_t>(Clamp(c.b));
      bytes[at + 1] = static_cast<uint8_t>(Clamp(c.g));
      bytes[at + 2] = static_cast<uint8_t>(Clamp(c.r));
    }
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
