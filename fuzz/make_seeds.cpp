// Writes the picture fuzzer's seed corpus: small families of valid and damaged BMP and PNG files.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 352;
constexpr uint32_t kHeight = 224;
constexpr uint32_t kBmpClassicHeader = 14 + 40;
constexpr uint32_t kBmpVersion5Header = 14 + 124;
constexpr uint32_t kStoredBlockLimit = 65535;  // the longest stored deflate block

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;
using Painter = Rgb (*)(uint32_t x, uint32_t y);

uint32_t Mix(uint32_t x, uint32_t y) {
  uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

Rgb Flat(uint32_t, uint32_t) { return {40, 120, 200}; }
Rgb Noise(uint32_t x, uint32_t y) {
  const uint32_t h = Mix(x, y);
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}
Rgb Gradient(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x * 255 / (kWidth - 1)),
          static_cast<uint8_t>(y * 255 / (kHeight - 1)), static_cast<uint8_t>((x + y) & 0xFF)};
}
// Blocks of a few colours, so that tiles repeat and palettes stay small.
Rgb Blocks(uint32_t x, uint32_t y) {
  static constexpr std::array<Rgb, 4> kColours = {Rgb{0, 0, 0}, Rgb{255, 255, 255},
                                                  Rgb{224, 32, 32}, Rgb{32, 96, 224}};
  return kColours[((x / 16) + (y / 8)) % kColours.size()];
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Append32BigEndian(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

enum class BmpKind { kClassic, kVersion5, kTopDown };

Bytes EncodeBmp(Painter paint, BmpKind kind, uint16_t bitsPerPixel = 24) {
  const uint32_t dataOffset = kind == BmpKind::kVersion5 ? kBmpVersion5Header : kBmpClassicHeader;
  const uint32_t rowBytes = kWidth * 3;
  Bytes b(dataOffset + rowBytes * kHeight, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 10, dataOffset);
  Put32(b, 14, dataOffset - 14);
  Put32(b, 18, kWidth);
  Put32(
      b, 22,
      kind == BmpKind::kTopDown ? static_cast<uint32_t>(-static_cast<int32_t>(kHeight)) : kHeight);
  Put16(b, 26, 1);
  Put16(b, 28, bitsPerPixel);
  Put32(b, 34, rowBytes * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint32_t stored = kind == BmpKind::kTopDown ? y : kHeight - 1 - y;
    for (uint32_t x = 0; x < kWidth; ++x) {
      const Rgb c = paint(x, y);
      const size_t at = dataOffset + stored * rowBytes + 3 * x;
      b[at] = c[2];
      b[at + 1] = c[1];
      b[at + 2] = c[0];
    }
  }
  return b;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void AppendChunk(Bytes& png, const char* type, const Bytes& data) {
  Append32BigEndian(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Append32BigEndian(png, Crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored blocks: valid without a compressor.
Bytes StoreInZlib(const Bytes& raw) {
  Bytes z = {0x78, 0x01};
  size_t done = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - done, kStoredBlockLimit);
    z.push_back(done + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(done),
             raw.begin() + static_cast<long>(done + n));
    done += n;
  } while (done < raw.size());
  uint32_t a = 1, b = 0;
  for (const uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Append32BigEndian(z, (b << 16) | a);
  return z;
}

enum class PngKind { kGray, kRgb, kPalette, kRgba, kRgb16 };

Bytes EncodePng(Painter paint, PngKind kind, uint32_t width = kWidth, uint32_t height = kHeight) {
  const uint8_t colourType = kind == PngKind::kGray      ? 0
                             : kind == PngKind::kPalette ? 3
                             : kind == PngKind::kRgba    ? 6
                                                         : 2;
  const uint8_t depth = kind == PngKind::kRgb16 ? 16 : 8;
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  Append32BigEndian(header, width);
  Append32BigEndian(header, height);
  header.insert(header.end(), {depth, colourType, 0, 0, 0});
  AppendChunk(png, "IHDR", header);
  if (kind == PngKind::kPalette) {
    Bytes palette;
    for (uint32_t i = 0; i < 256; ++i) {
      const Rgb c = Noise(i, 7);
      palette.insert(palette.end(), c.begin(), c.end());
    }
    AppendChunk(png, "PLTE", palette);
  }
  Bytes raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type None
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = paint(x % kWidth, y % kHeight);
      switch (kind) {
        case PngKind::kGray:
          raw.push_back(c[1]);
          break;
        case PngKind::kPalette:
          raw.push_back(static_cast<uint8_t>(c[0] ^ c[2]));
          break;
        case PngKind::kRgba:
          raw.insert(raw.end(), {c[0], c[1], c[2], 255});
          break;
        case PngKind::kRgb:
          raw.insert(raw.end(), c.begin(), c.end());
          break;
        case PngKind::kRgb16:
          raw.insert(raw.end(), {c[0], c[0], c[1], c[1], c[2], c[2]});
          break;
      }
    }
  }
  AppendChunk(png, "IDAT", StoreInZlib(raw));
  AppendChunk(png, "IEND", {});
  return png;
}

Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

bool WriteSeed(const std::string& directory, const std::string& name, const Bytes& bytes) {
  std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  const Bytes noise = EncodeBmp(Noise, BmpKind::kClassic);
  const Bytes rgbPng = EncodePng(Gradient, PngKind::kRgb);
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"flat.bmp", EncodeBmp(Flat, BmpKind::kClassic)},
      {"noise.bmp", noise},
      {"gradient-v5.bmp", EncodeBmp(Gradient, BmpKind::kVersion5)},
      {"blocks-top-down.bmp", EncodeBmp(Blocks, BmpKind::kTopDown)},
      {"bits16.bmp", Truncated(EncodeBmp(Flat, BmpKind::kClassic, 16), kBmpClassicHeader)},
      {"truncated-header.bmp", Truncated(noise, 30)},
      {"truncated-pixels.bmp", Truncated(noise, noise.size() / 2)},
      {"gradient.png", rgbPng},
      {"blocks-rgba.png", EncodePng(Blocks, PngKind::kRgba)},
      {"gradient-gray.png", EncodePng(Gradient, PngKind::kGray)},
      {"noise-palette.png", EncodePng(Noise, PngKind::kPalette)},
      {"blocks-rgb16.png", EncodePng(Blocks, PngKind::kRgb16)},
      {"small.png", EncodePng(Noise, PngKind::kRgb, 8, 8)},
      {"truncated.png", Truncated(rgbPng, rgbPng.size() / 3)},
  };
  for (const auto& [name, bytes] : seeds) {
    if (!WriteSeed(directory, name, bytes)) {
      std::fprintf(stderr, "make_seeds: cannot write %s/%s\n", directory.c_str(), name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), directory.c_str());
  return 0;
}
