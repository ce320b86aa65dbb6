// Writes the picture fuzzer's seed corpus: small families of valid and damaged BMP, PNG and JPEG
// files (JPEG when libjpeg-turbo can be loaded to write them).
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The default size of every encoder here; EncodeRle, EncodeOtherBmp and EncodeJpegs can make no
// other.
constexpr uint32_t kWidth = 352;
constexpr uint32_t kHeight = 224;
// A 14-byte file header, then an info header of 40 or 124 bytes.
constexpr uint32_t kBmpClassicHeader = 14 + 40;
constexpr uint32_t kBmpVersion5Header = 14 + 124;
constexpr uint32_t kStoredBlockLimit = 65535;  // the longest stored deflate block

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;
using Painter = Rgb (*)(uint32_t x, uint32_t y);

// Depends on the coordinates alone, with unsigned wraparound, so every run writes the same seeds.
uint32_t Mix(uint32_t x, uint32_t y) {
  uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

Rgb Flat(uint32_t, uint32_t) { return {40, 120, 200}; }
// Also used with a fixed y as a source of palette colours.
Rgb Noise(uint32_t x, uint32_t y) {
  const uint32_t h = Mix(x, y);
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}
// Dividing by the size less one makes the last column and row reach 255. The scale is that of the
// full picture, so an 8-pixel-wide one only gets red values 0 to 5. Blue wraps at 256.
Rgb Gradient(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x * 255 / (kWidth - 1)),
          static_cast<uint8_t>(y * 255 / (kHeight - 1)), static_cast<uint8_t>((x + y) & 0xFF)};
}
// Blocks of a few colours, so that tiles repeat and palettes stay small.
Rgb Blocks(uint32_t x, uint32_t y) {
  static constexpr std::array<Rgb, 4> kColours = {Rgb{0, 0, 0}, Rgb{255, 255, 255},
                                                  Rgb{224, 32, 32}, Rgb{32, 96, 224}};
  // Each block is 16 x 8 pixels. At x = 16, y = 24 the sum is 1 + 3 = 4, which wraps to colour 0.
  return kColours[((x / 16) + (y / 8)) % kColours.size()];
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// PNG and zlib store their numbers with the high byte first, unlike BMP.
void Append32BigEndian(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

enum class BmpKind { kClassic, kVersion5, kTopDown };

// The pixels are laid out as 3 bytes each whatever bitsPerPixel says; that argument changes only
// the header field. A caller that passes another depth has to cut the pixels off, as main does for
// bits16.bmp.
Bytes EncodeBmp(Painter paint, BmpKind kind, uint16_t bitsPerPixel = 24, uint32_t width = kWidth,
                uint32_t height = kHeight) {
  const uint32_t dataOffset = kind == BmpKind::kVersion5 ? kBmpVersion5Header : kBmpClassicHeader;
  // For example, a width of 5 needs 15 bytes, and (15 + 3) / 4 * 4 gives 16.
  const uint32_t rowBytes = (width * 3 + 3) / 4 * 4;  // rows padded to 4 bytes
  Bytes b(dataOffset + rowBytes * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 10, dataOffset);
  Put32(b, 14, dataOffset - 14);
  Put32(b, 18, width);
  // A negative height marks rows stored from the top down: -224 is written as 0xFFFFFF20.
  Put32(b, 22,
        kind == BmpKind::kTopDown ? static_cast<uint32_t>(-static_cast<int32_t>(height)) : height);
  Put16(b, 26, 1);
  Put16(b, 28, bitsPerPixel);
  Put32(b, 34, rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t stored = kind == BmpKind::kTopDown ? y : height - 1 - y;
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = paint(x, y);
      const size_t at = dataOffset + stored * rowBytes + 3 * x;
      b[at] = c[2];
      b[at + 1] = c[1];
      b[at + 2] = c[0];
    }
  }
  return b;
}

// The other kinds of BMP: indexed (1, 4, 8 bits, uncompressed, RLE8 or RLE4, 12- or 40-byte
// header, bottom-up or top-down) and masked (16 bits 5-6-5, 32 bits with alpha).
struct BmpKindSpec {
  uint32_t headerSize = 40;
  uint16_t bits = 8;
  uint32_t compression = 0;  // 1 RLE8, 2 RLE4, 3 bit fields
  bool topDown = false;
};

// RLE data: runs of one index (RLE4: two) up to 255 pixels, a move in every tenth row, line ends
// and the end of the picture.
Bytes EncodeRle(bool four, uint32_t colours) {
  Bytes data;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint32_t x = 0;
    if (y % 10 == 5) {
      // The escape 0, 2 moves the position, here 30 pixels right and 0 rows along, so these pixels
      // get no value from the file.
      data.insert(data.end(), {0, 2, 30, 0});
      x = 30;
    }
    while (x < kWidth) {
      // A run has 1 to 40 pixels, cut at the end of the row. It must not be 0, because a zero
      // count starts an escape.
      const uint32_t n = std::min<uint32_t>(kWidth - x, 1 + Mix(x, y) % 40);
      const auto a = static_cast<uint8_t>((x / 16 + y) % colours);
      const auto b = static_cast<uint8_t>(Mix(x, y) % colours);
      data.push_back(static_cast<uint8_t>(n));
      // In RLE4 the pixels of a run alternate between the high and the low half of this byte. With
      // 16 colours, both indices fit in 4 bits.
      data.push_back(four ? static_cast<uint8_t>(a << 4 | b) : a);
      x += n;
    }
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 1});
  return data;
}

// Builds the pixel data first, because the headers record its size, then the headers, masks and
// colour table in b, and joins the two at the end.
Bytes EncodeOtherBmp(const BmpKindSpec& kind) {
  const bool core = kind.headerSize == 12;
  // Depths above 8 bits have no colour table, so 0 drops it from the offset and skips the loop
  // that fills it.
  const uint32_t colours = kind.bits <= 8 ? 1u << kind.bits : 0;
  const uint32_t entryBytes = core ? 3 : 4;
  // A 40-byte header is followed by three separate 4-byte masks; the longer headers have room for
  // them inside.
  const uint32_t masksBytes = kind.compression == 3 && kind.headerSize == 40 ? 12 : 0;
  // With 8 bits and a 40-byte header this is 14 + 40 + 256 * 4 = 1078; with 4 bits and the 12-byte
  // header, 14 + 12 + 16 * 3 = 74.
  const uint32_t dataOffset = 14 + kind.headerSize + masksBytes + colours * entryBytes;
  // Rounds the row up to whole 32-bit words: 352 pixels of 1 bit take 44 bytes.
  const uint32_t rowBytes = (kWidth * kind.bits + 31) / 32 * 4;
  Bytes data;
  if (kind.compression == 1 || kind.compression == 2) {
    data = EncodeRle(kind.compression == 2, colours);
  } else {
    data.assign(rowBytes * kHeight, 0);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const Rgb c = Gradient(x, y);
        uint8_t* row = data.data() + y * rowBytes;
        if (kind.bits <= 8) {
          const uint32_t bit = x * kind.bits;
          // The leftmost pixel takes the highest bits: at 4 bits, x = 0 is shifted by 4 and x = 1
          // by 0. Depths of 1, 4 and 8 never split a pixel between bytes. Each 8 x 8 square has a
          // single index.
          row[bit / 8] |=
              static_cast<uint8_t>((Mix(x / 8, y / 8) % colours) << (8 - kind.bits - bit % 8));
        } else if (kind.bits == 24) {
          row[3 * x] = c[2];
          row[3 * x + 1] = c[1];
          row[3 * x + 2] = c[0];
        } else if (kind.bits == 16) {
          // Red keeps 5 bits, green 6 and blue 5: the colour 255, 128, 0 becomes 0xF800 | 0x0400 =
          // 0xFC00.
          Put16(data, y * rowBytes + 2 * x, (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3);
        } else {
          Put32(data, y * rowBytes + 4 * x, 0xFF000000u | c[0] << 16 | c[1] << 8 | c[2]);
        }
      }
    }
  }
  Bytes b(dataOffset, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(dataOffset + data.size()));
  Put32(b, 10, dataOffset);
  Put32(b, 14, kind.headerSize);
  if (core) {
    // The 12-byte header has 16-bit sizes, which moves the fields after them, and no compression
    // field. topDown has no effect on this kind.
    Put16(b, 18, kWidth);
    Put16(b, 20, kHeight);
    Put16(b, 22, 1);
    Put16(b, 24, kind.bits);
  } else {
    Put32(b, 18, kWidth);
    Put32(b, 22, kind.topDown ? static_cast<uint32_t>(-static_cast<int32_t>(kHeight)) : kHeight);
    Put16(b, 26, 1);
    Put16(b, 28, kind.bits);
    Put32(b, 30, kind.compression);
    Put32(b, 34, static_cast<uint32_t>(data.size()));
  }
  if (kind.compression == 3) {
    const bool sixteen = kind.bits == 16;
    // Offset 54 suits both layouts: it is the first byte after a 40-byte header and also the place
    // of the red mask inside a longer one.
    Put32(b, 54, sixteen ? 0xF800 : 0xFF0000);
    Put32(b, 58, sixteen ? 0x07E0 : 0x00FF00);
    Put32(b, 62, sixteen ? 0x001F : 0x0000FF);
    // Only headers of 56 bytes or more have an alpha mask. With a 40-byte header b is 14 + 40 + 12
    // = 66 bytes long, and this write would run past its end.
    if (kind.headerSize >= 56) Put32(b, 66, sixteen ? 0 : 0xFF000000);
  }
  for (uint32_t i = 0; i < colours; ++i) {
    // Entries are stored blue, green, red; where they take 4 bytes, the last stays 0.
    const Rgb c = Noise(i, 3);
    const size_t at = 14 + kind.headerSize + masksBytes + i * entryBytes;
    b[at] = c[2];
    b[at + 1] = c[1];
    b[at + 2] = c[0];
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// JPEG files written by libjpeg-turbo itself: baseline, progressive, grey and CMYK.
#if __has_include(<turbojpeg.h>)
#include <turbojpeg.h>
// The library is looked up when the program runs, so neither building nor running needs it linked.
// If it or one of its functions is not found, the list is empty and main writes the other seeds
// alone.
std::vector<std::pair<std::string, Bytes>> EncodeJpegs() {
  std::vector<std::pair<std::string, Bytes>> jpegs;
  void* library = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return jpegs;
  // decltype takes just the function's type from the header and makes no reference that the linker
  // would have to resolve.
  const auto init = reinterpret_cast<decltype(&tjInitCompress)>(dlsym(library, "tjInitCompress"));
  const auto compress = reinterpret_cast<decltype(&tjCompress2)>(dlsym(library, "tjCompress2"));
  const auto release = reinterpret_cast<decltype(&tjFree)>(dlsym(library, "tjFree"));
  const auto destroy = reinterpret_cast<decltype(&tjDestroy)>(dlsym(library, "tjDestroy"));
  if (init == nullptr || compress == nullptr || release == nullptr || destroy == nullptr) {
    return jpegs;
  }
  Bytes rgb;
  Bytes cmyk;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Squares of smooth gradient alternate with squares of hard-edged blocks, 64 x 32 pixels
      // each.
      const Rgb c = (x / 64 + y / 32) % 2 == 0 ? Gradient(x, y) : Blocks(x, y);
      rgb.insert(rgb.end(), c.begin(), c.end());
      cmyk.insert(cmyk.end(), {c[0], c[1], c[2], static_cast<uint8_t>(x)});
    }
  }
  struct Kind {
    const char* name;
    const Bytes* pixels;
    int format;
    int subsampling;
    int flags;
  };
  // The first entry matters: main cuts the first picture in the list in half to make
  // truncated.jpg.
  const Kind kinds[] = {{"baseline.jpg", &rgb, TJPF_RGB, TJSAMP_420, 0},
                        {"progressive.jpg", &rgb, TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE},
                        {"grey.jpg", &rgb, TJPF_RGB, TJSAMP_GRAY, 0},
                        {"cmyk.jpg", &cmyk, TJPF_CMYK, TJSAMP_444, 0}};
  for (const Kind& kind : kinds) {
    // A fresh compressor for each kind: one that wrote a progressive file keeps writing its scans.
    tjhandle handle = init();
    // With a null pointer and size 0 the library allocates the output itself, so it has to be
    // given back through tjFree, after the bytes have been copied.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows without padding, and 75 is the quality. A kind that fails to
    // compress is left out of the list.
    if (compress(handle, kind.pixels->data(), static_cast<int>(kWidth), 0,
                 static_cast<int>(kHeight), kind.format, &out, &size, kind.subsampling, 75,
                 kind.flags) == 0) {
      jpegs.emplace_back(kind.name, Bytes(out, out + size));
    }
    release(out);
    destroy(handle);
  }
  return jpegs;
}
#else
std::vector<std::pair<std::string, Bytes>> EncodeJpegs() { return {}; }
#endif

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The length counts the data alone, while the checksum also covers the 4 letters of the type;
// start is therefore taken after the length is written. An empty chunk such as IEND still has a
// checksum over its type.
void AppendChunk(Bytes& png, const char* type, const Bytes& data) {
  Append32BigEndian(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Append32BigEndian(png, Crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored blocks: valid without a compressor.
Bytes StoreInZlib(const Bytes& raw) {
  // The two header bytes, read as one number, must be a multiple of 31: 0x7801 = 30721 = 31 * 991.
  Bytes z = {0x78, 0x01};
  size_t done = 0;
  // The body runs at least once, so empty input still gets its final block. The 236768 raw bytes
  // of a 352 x 224 RGB picture take four blocks, three full ones and one of 40163.
  do {
    const size_t n = std::min<size_t>(raw.size() - done, kStoredBlockLimit);
    // The lowest bit marks the last block, and the zero bits above it mean stored. The length
    // follows, low byte first, then its complement as a check.
    z.push_back(done + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(done),
             raw.begin() + static_cast<long>(done + n));
    done += n;
  } while (done < raw.size());
  // The Adler-32 checksum of the uncompressed bytes. Reducing after every byte keeps both sums far
  // below the 32-bit limit.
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
  // kRgb and kRgb16 share colour type 2 and differ only in depth.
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
    // All 256 entries are present, so any byte is a valid index.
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
      // The remainder keeps the coordinates in the range the painters are scaled for; a larger
      // picture would repeat.
      const Rgb c = paint(x % kWidth, y % kHeight);
      switch (kind) {
        case PngKind::kGray:
          raw.push_back(c[1]);
          break;
        case PngKind::kPalette:
          // The index is just a mix of two channels, so the picture shown does not resemble what
          // the painter drew.
          raw.push_back(static_cast<uint8_t>(c[0] ^ c[2]));
          break;
        case PngKind::kRgba:
          raw.insert(raw.end(), {c[0], c[1], c[2], 255});
          break;
        case PngKind::kRgb:
          raw.insert(raw.end(), c.begin(), c.end());
          break;
        case PngKind::kRgb16:
          // Writing each byte twice multiplies it by 257, which stretches 0 to 255 exactly over 0
          // to 65535.
          raw.insert(raw.end(), {c[0], c[0], c[1], c[1], c[2], c[2]});
          break;
      }
    }
  }
  AppendChunk(png, "IDAT", StoreInZlib(raw));
  AppendChunk(png, "IEND", {});
  return png;
}

// Takes a copy, so the caller's bytes stay whole for other seeds. A size above the present one
// would add zeros instead of cutting.
Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

bool WriteSeed(const std::string& directory, const std::string& name, const Bytes& bytes) {
  std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends up here as false, since it leaves the stream in a failed state in
  // which write does nothing.
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  // Kept in a variable because the truncated seeds are cut from the same bytes: 30 bytes end
  // inside the info header, half the size ends among the pixels.
  const Bytes noise = EncodeBmp(Noise, BmpKind::kClassic);
  const Bytes rgbPng = EncodePng(Gradient, PngKind::kRgb);
  std::vector<std::pair<std::string, Bytes>> seeds = {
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
      // Pictures of other sizes, which the quality modes take.
      {"flat-8x8.bmp", EncodeBmp(Flat, BmpKind::kClassic, 24, 8, 8)},
      {"noise-16x16.bmp", EncodeBmp(Noise, BmpKind::kClassic, 24, 16, 16)},
      {"gradient-v5-64x32.bmp", EncodeBmp(Gradient, BmpKind::kVersion5, 24, 64, 32)},
      {"blocks-top-down-24x40.bmp", EncodeBmp(Blocks, BmpKind::kTopDown, 24, 24, 40)},
      {"blocks-32x16.png", EncodePng(Blocks, PngKind::kRgb, 32, 16)},
      {"gradient-64x8.png", EncodePng(Gradient, PngKind::kRgb, 64, 8)},
      {"truncated.png", Truncated(rgbPng, rgbPng.size() / 3)},
      {"bits1.bmp", EncodeOtherBmp({40, 1, 0, false})},
      {"bits4-core.bmp", EncodeOtherBmp({12, 4, 0, false})},
      {"bits8-top-down.bmp", EncodeOtherBmp({40, 8, 0, true})},
      {"rle8.bmp", EncodeOtherBmp({40, 8, 1, false})},
      {"rle4.bmp", EncodeOtherBmp({40, 4, 2, false})},
      {"rgb565.bmp", EncodeOtherBmp({40, 16, 3, false})},
      {"rgb555.bmp", EncodeOtherBmp({40, 16, 0, true})},
      {"argb32-v5.bmp", EncodeOtherBmp({124, 32, 3, false})},
      {"bits24-core.bmp", EncodeOtherBmp({12, 24, 0, false})},
  };
  const auto jpegs = EncodeJpegs();
  seeds.insert(seeds.end(), jpegs.begin(), jpegs.end());
  if (!jpegs.empty()) {
    // Refers into jpegs, not seeds, so it stays valid while seeds grows. The check for an empty
    // list has to come before front().
    const Bytes& first = jpegs.front().second;
    seeds.emplace_back("truncated.jpg", Truncated(first, first.size() / 2));
  }
  for (const auto& [name, bytes] : seeds) {
    // Stops at the first failure; the seeds written before it stay in the directory.
    if (!WriteSeed(directory, name, bytes)) {
      std::fprintf(stderr, "make_seeds: cannot write %s/%s\n", directory.c_str(), name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), directory.c_str());
  return 0;
}
