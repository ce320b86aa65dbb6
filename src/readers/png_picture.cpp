// The PNG decoder: a PNG of any standard kind and of a size that the run takes, into the
// picture's rows, with libspng.
#include "readers/png_picture.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readers/picture_file.h"
#include "readers/spng_library.h"

namespace pcebg {
namespace {

// libspng keeps ancillary chunks (text, profiles, ...) in memory, inflating compressed ones;
// these bounds keep a hostile file from making it allocate more than a few megabytes.
constexpr size_t kChunkSizeLimit = size_t{1} << 20;
constexpr size_t kChunkCacheLimit = size_t{4} << 20;

// Where the pixels of each interlacing pass lie within a picture row: a decoded row of an
// interlaced file holds only its pass's pixels, the rest of the row buffer is left as it was.
constexpr int32_t kInterlacePasses = 7;
constexpr std::array<int32_t, kInterlacePasses> kPassFirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<int32_t, kInterlacePasses> kPassColumnStep = {8, 8, 4, 4, 2, 2, 1};

constexpr int32_t kRgbaChannels = 4;
constexpr int32_t kAlphaChannel = 3;
constexpr int32_t kWideSampleBytes = 2;
constexpr size_t kWideRowBytes =
    static_cast<size_t>(kLargestPictureWidth) * kRgbaChannels * kWideSampleBytes;
constexpr uint8_t kSixteenBits = 16;

// libspng is loaded when the first PNG picture comes, so that a run on a BMP never loads it (and
// the PNG library is no hard dependency of the program).
struct SpngLibrary {
  decltype(&spng_ctx_new) ctxNew = nullptr;
  decltype(&spng_ctx_free) ctxFree = nullptr;
  decltype(&spng_set_crc_action) setCrcAction = nullptr;
  decltype(&spng_set_chunk_limits) setChunkLimits = nullptr;
  decltype(&spng_set_png_buffer) setPngBuffer = nullptr;
  decltype(&spng_get_ihdr) getIhdr = nullptr;
  decltype(&spng_decode_image) decodeImage = nullptr;
  decltype(&spng_get_row_info) getRowInfo = nullptr;
  decltype(&spng_decode_row) decodeRow = nullptr;
  decltype(&spng_decode_chunks) decodeChunks = nullptr;
  decltype(&spng_decoded_image_size) decodedImageSize = nullptr;
  decltype(&spng_get_plte) getPlte = nullptr;
  decltype(&spng_get_trns) getTrns = nullptr;
};

// The library's functions, bound the first time they are asked for.
const BoundLibrary<SpngLibrary>& LoadSpng() {
  static const BoundLibrary<SpngLibrary> library = [] {
    BoundLibrary<SpngLibrary> bound;
    SpngLibrary& f = bound.functions;
    bound.status = SpngLibraryFile().Bind({{"spng_ctx_new", f.ctxNew},
                                           {"spng_ctx_free", f.ctxFree},
                                           {"spng_set_crc_action", f.setCrcAction},
                                           {"spng_set_chunk_limits", f.setChunkLimits},
                                           {"spng_set_png_buffer", f.setPngBuffer},
                                           {"spng_get_ihdr", f.getIhdr},
                                           {"spng_decode_image", f.decodeImage},
                                           {"spng_get_row_info", f.getRowInfo},
                                           {"spng_decode_row", f.decodeRow},
                                           {"spng_decode_chunks", f.decodeChunks},
                                           {"spng_decoded_image_size", f.decodedImageSize},
                                           {"spng_get_plte", f.getPlte},
                                           {"spng_get_trns", f.getTrns}});
    return bound;
  }();
  return library;
}

// True when the chunks, walked by their lengths from the signature on, reach a whole IEND chunk.
// libspng asks no more of the file once it has IEND's length and type: a file cut inside IEND's
// checksum would pass for whole.
bool ReachesWholeIend(const uint8_t* bytes, size_t size) {
  constexpr size_t kSignatureBytes = 8;
  constexpr size_t kChunkFrameBytes = 12;  // length, type, checksum
  constexpr std::string_view kEndType = "IEND";
  size_t at = kSignatureBytes;
  while (size >= at && size - at >= kChunkFrameBytes) {
    const size_t length = static_cast<size_t>(bytes[at]) << 24 | bytes[at + 1] << 16 |
                          bytes[at + 2] << 8 | bytes[at + 3];
    if (length > size - at - kChunkFrameBytes) return false;
    if (std::string_view(reinterpret_cast<const char*>(bytes + at + 4), 4) == kEndType) {
      return true;
    }
    at += kChunkFrameBytes + length;
  }
  return false;
}

struct ContextDeleter {
  void operator()(spng_ctx* context) const { LoadSpng().functions.ctxFree(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// Whatever libspng objects to, the person sees one message: its own texts name its internals.
// Only a want of memory is not the file's fault (zlib's start fails only for want of it).
RunFailure OutOfMemory() {
  RunFailure failure = Fail(Failure::kOutOfMemory, kPictureSlot);
  failure.systemError = ENOMEM;
  return failure;
}

RunFailure DamagedPng(int status = SPNG_EINVAL) {
  if (status == SPNG_EMEM || status == SPNG_EZLIB_INIT) return OutOfMemory();
  return BadPicture(Failure::kPictureDamagedPng);
}

// The columns of a picture row that one decoded row fills.
struct RowColumns {
  int32_t first = 0;
  int32_t step = 1;
};

RowColumns ColumnsOfRow(bool interlaced, int pass) {
  if (!interlaced || pass < 0 || pass >= kInterlacePasses) return {};
  return {kPassFirstColumn[static_cast<size_t>(pass)], kPassColumnStep[static_cast<size_t>(pass)]};
}

// Copies the decoded RGBA pixels of `columns` into picture row `rowNumber` as blue, green, red,
// and their alpha when the picture keeps it; reports whether any of them is not fully opaque.
bool StoreRow(const uint8_t* decoded, bool wide, RowColumns columns, uint32_t rowNumber,
              Picture& picture) {
  bool transparent = false;
  uint8_t* out = picture.rows.data() + static_cast<size_t>(rowNumber) * picture.StoredRowBytes();
  uint8_t* alpha = picture.alpha.empty()
                       ? nullptr
                       : picture.alpha.data() + static_cast<size_t>(rowNumber) * picture.width;
  for (int32_t x = columns.first; x < picture.width; x += columns.step) {
    std::array<uint8_t, kRgbaChannels> rgba{};
    if (wide) {
      // 16-bit samples arrive in host order; each is rounded to the nearest 8-bit level.
      std::array<uint16_t, kRgbaChannels> samples{};
      std::memcpy(samples.data(), decoded + static_cast<size_t>(x) * sizeof(samples),
                  sizeof(samples));
      for (int32_t c = 0; c < kRgbaChannels; ++c) {
        rgba[static_cast<size_t>(c)] = RoundSampleToEightBits(samples[static_cast<size_t>(c)]);
      }
      transparent |= samples[kAlphaChannel] != kMaxSample16;
    } else {
      std::memcpy(rgba.data(), decoded + static_cast<size_t>(x) * kRgbaChannels, rgba.size());
      transparent |= rgba[kAlphaChannel] != kMaxSample8;
    }
    uint8_t* pixel = out + static_cast<size_t>(x) * kBytesPerPixel;
    pixel[0] = rgba[2];
    pixel[1] = rgba[1];
    pixel[2] = rgba[0];
    if (alpha != nullptr) alpha[x] = rgba[kAlphaChannel];
  }
  return transparent;
}

// A palette PNG keeps its palette and indices: the whole image is decoded as the file stores it
// (1, 2, 4 or 8 bits an index, the leftmost pixel in the high bits), then painted.
RunFailure DecodePalettePng(const SpngLibrary& spng, spng_ctx* ctx, const spng_ihdr& header,
                            Picture& picture, SizeRule rule) {
  const int32_t bits = header.bit_depth;
  const size_t rowBytes = (static_cast<size_t>(picture.width) * bits + 7) / 8;
  size_t imageBytes = 0;
  if (spng.decodedImageSize(ctx, SPNG_FMT_PNG, &imageBytes) != 0 ||
      imageBytes != rowBytes * static_cast<size_t>(picture.height)) {
    return DamagedPng();
  }
  std::vector<uint8_t> packed(imageBytes);
  if (spng.decodeImage(ctx, packed.data(), packed.size(), SPNG_FMT_PNG, 0) != 0 ||
      spng.decodeChunks(ctx) != 0) {
    return DamagedPng();
  }
  spng_plte plte{};
  if (spng.getPlte(ctx, &plte) != 0 || plte.n_entries > kMaxPaletteColours) return DamagedPng();
  picture.paletteColours = static_cast<int32_t>(plte.n_entries);
  for (uint32_t i = 0; i < plte.n_entries; ++i) {
    picture.palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  picture.indices.resize(static_cast<size_t>(picture.Size().Pixels()));
  const auto mask = static_cast<uint8_t>((1 << bits) - 1);
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = packed.data() + static_cast<size_t>(y) * rowBytes;
    for (int32_t x = 0; x < picture.width; ++x) {
      const int32_t bit = x * bits;
      picture.indices[static_cast<size_t>(y * picture.width + x)] =
          static_cast<uint8_t>((row[bit / 8] >> (8 - bits - bit % 8)) & mask);
    }
  }
  if (RunFailure failure = PaintIndexedPicture(picture)) return failure;
  spng_trns trns{};
  if (spng.getTrns(ctx, &trns) != 0) return {};
  if (KeepsAlpha(rule)) {
    // A sprite sheet takes each index's alpha.
    picture.alpha.resize(picture.indices.size());
    for (size_t i = 0; i < picture.indices.size(); ++i) {
      const uint8_t index = picture.indices[i];
      picture.alpha[i] = index < trns.n_type3_entries ? trns.type3_alpha[index] : kMaxSample8;
    }
    return {};
  }
  for (const uint8_t index : picture.indices) {
    if (index < trns.n_type3_entries && trns.type3_alpha[index] != kMaxSample8) {
      return BadPicture(Failure::kPictureTransparent);
    }
  }
  return {};
}

}  // namespace

bool PngDecoderBuilt() { return true; }

RunFailure DecodePngPicture(const uint8_t* bytes, size_t size, Picture& picture, SizeRule rule) {
  const BoundLibrary<SpngLibrary>& library = LoadSpng();
  if (library.status == LibraryStatus::kOutOfMemory) return OutOfMemory();
  if (!library.loaded()) return BadPicture(Failure::kPictureNoPngSupport);
  const SpngLibrary* spng = &library.functions;
  Context context(spng->ctxNew(0));
  if (!context) return DamagedPng(SPNG_EMEM);  // it fails only to allocate
  spng_ctx* ctx = context.get();
  // A bad checksum on any chunk, even one that is ignored, means the file is damaged.
  if (spng->setCrcAction(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0 ||
      spng->setChunkLimits(ctx, kChunkSizeLimit, kChunkCacheLimit) != 0 ||
      spng->setPngBuffer(ctx, bytes, size) != 0) {
    return DamagedPng();
  }

  spng_ihdr header{};
  if (const int status = spng->getIhdr(ctx, &header); status != 0) return DamagedPng(status);
  if (RunFailure failure = CheckPictureSize(header.width, header.height, rule)) {
    return failure;
  }
  if (!ReachesWholeIend(bytes, size)) return DamagedPng();
  picture.SetSize(static_cast<int32_t>(header.width), static_cast<int32_t>(header.height));

  if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
    return DecodePalettePng(*spng, ctx, header, picture, rule);
  }

  // 16-bit files are decoded at 16 bits so that the reduction to 8 bits rounds; every other
  // depth, grey included, comes out as 8-bit RGBA with tRNS turned into alpha.
  // Gamma, colour profiles and sRGB intent are left alone: the samples are taken as they stand.
  const bool wide = header.bit_depth == kSixteenBits;
  const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  if (const int status =
          spng->decodeImage(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
      status != 0) {
    return DamagedPng(status);
  }

  // Rows are decoded one at a time into a small buffer and converted straight into the
  // picture's rows, so the picture is held once.
  picture.rows.assign(picture.PixelBytes(), 0);
  if (KeepsAlpha(rule)) picture.alpha.assign(picture.rows.size() / kBytesPerPixel, 0);
  picture.topDown = true;
  const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
  // A row of the widest picture of the background runs; a sprite sheet's may be wider.
  std::vector<uint16_t> decoded(std::max(kWideRowBytes, static_cast<size_t>(picture.width) *
                                                            kRgbaChannels * kWideSampleBytes) /
                                sizeof(uint16_t));
  uint8_t* decodedBytes = reinterpret_cast<uint8_t*>(decoded.data());
  const size_t decodedSize = decoded.size() * sizeof(uint16_t);
  bool transparent = false;
  int status = 0;
  do {
    spng_row_info row{};
    if (spng->getRowInfo(ctx, &row) != 0) return DamagedPng();
    status = spng->decodeRow(ctx, decodedBytes, decodedSize);
    if (status != 0 && status != SPNG_EOI) return DamagedPng(status);
    if (row.row_num >= static_cast<uint32_t>(picture.height)) return DamagedPng();
    transparent |=
        StoreRow(decodedBytes, wide, ColumnsOfRow(interlaced, row.pass), row.row_num, picture);
  } while (status != SPNG_EOI);

  // The chunks after the image data, up to IEND, must be whole too.
  if (const int chunks = spng->decodeChunks(ctx); chunks != 0) return DamagedPng(chunks);
  if (transparent && !KeepsAlpha(rule)) return BadPicture(Failure::kPictureTransparent);
  if (!transparent) picture.alpha.clear();
  return {};
}

}  // namespace pcebg
