// The result decoder: the three result files checked against their layout and decoded into the
// picture that the console shows.
#include "results/result_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "compress/zx0_decoder.h"
#include "readers/picture_file.h"
#include "results/file_io.h"
#include "results/result_names.h"

namespace pcebg {
namespace {

constexpr std::array<const char*, 3> kResultNames = {kPaletteFileName, kTileSetFileName,
                                                     kMapFileName};
constexpr int32_t kPlaneBits = 8;

// File numbers start at 1 and the array at 0, so file must be 1 to 3; nothing here checks it.
const char* NameOf(int32_t file) { return kResultNames[static_cast<size_t>(file - 1)]; }

// The name of a result file as the layout stores it: the tile set and the map may be compressed.
std::string StoredNameOf(int32_t file, const ResultLayout& layout) {
  // The palette file is stored plain under every compression, so its name never gets the suffix.
  if (file == kResultPaletteFile) return NameOf(file);
  return StoredName(NameOf(file), layout.compression);
}

// A ZX0 stream is never much longer than its data: at most a bit for every byte more.
uint64_t MostStreamBytes(uint64_t dataBytes) { return dataBytes + dataBytes / 8 + 16; }

// The size the layout allows for a file, as the message states it.
std::string AllowedSize(int32_t file, const ResultLayout& layout) {
  if (file == kResultPaletteFile) return std::to_string(layout.PaletteFileBytes());
  if (file == kResultMapFile) return std::to_string(layout.MapFileBytes());
  return "a multiple of " + std::to_string(kTileRecordBytes) + " from " +
         std::to_string(kTileRecordBytes) + " to " +
         std::to_string(layout.MostTiles() * kTileRecordBytes);
}

// The largest size the layout allows for a file.
uint64_t MostBytes(int32_t file, const ResultLayout& layout) {
  if (file == kResultPaletteFile) return static_cast<uint64_t>(layout.PaletteFileBytes());
  if (file == kResultMapFile) return static_cast<uint64_t>(layout.MapFileBytes());
  // The tile set's size is an upper bound, while the palette and the map have one exact size.
  // CheckResultFileSize relies on this difference.
  return static_cast<uint64_t>(layout.MostTiles()) * kTileRecordBytes;
}

RunFailure ReadStoredFile(const std::string& path, int32_t file, const ResultLayout& layout,
                          std::vector<uint8_t>& bytes) {
  FileToRead opened;
  if (RunFailure f = OpenToRead(path, 0, file, opened)) return f;
  const int fd = opened.fd;
  const struct stat& info = opened.info;
  // A regular file is measured before it is read, so that a huge one is never loaded.
  if (S_ISREG(info.st_mode)) {
    // The size check knows only the file's number and layout, so its callers add the path to the
    // failure.
    if (RunFailure f = CheckResultFileSize(file, static_cast<uint64_t>(info.st_size), layout)) {
      f.path = path;
      return f;
    }
  }
  int error = 0;
  if (!ReadToEnd(fd, bytes, static_cast<size_t>(MostBytes(file, layout)), error)) {
    return FileFailure(error, file, path);
  }
  // The bytes that arrived are checked again: a pipe has no size to measure beforehand, and a
  // regular file can change between the measuring and the reading.
  RunFailure failure = CheckResultFileSize(file, bytes.size(), layout);
  if (failure) failure.path = path;
  return failure;
}

// A compressed file, read whole (up to what its data could need) and decompressed.
RunFailure ReadCompressedFile(const std::string& path, int32_t file, const ResultLayout& layout,
                              std::vector<uint8_t>& bytes) {
  FileToRead opened;
  if (RunFailure f = OpenToRead(path, 0, file, opened)) return f;
  int error = 0;
  // The limit is one byte above the longest stream accepted, so that an overlong file shows itself
  // by its size in UnpackResultFile. A map of 44 x 28 words has 2464 bytes, which allows a stream
  // of 2464 + 308 + 16 = 2788 bytes and a limit of 2789.
  if (!ReadToEnd(opened.fd, bytes,
                 static_cast<size_t>(MostStreamBytes(MostBytes(file, layout))) + 1, error)) {
    return FileFailure(error, file, path);
  }
  RunFailure failure = UnpackResultFile(file, layout, bytes);
  if (failure) failure.path = path;
  return failure;
}

RunFailure ReadResultFile(const std::string& path, int32_t file, const ResultLayout& layout,
                          std::vector<uint8_t>& bytes) {
  if (file == kResultPaletteFile || layout.compression == Compression::kNone) {
    return ReadStoredFile(path, file, layout, bytes);
  }
  return ReadCompressedFile(path, file, layout, bytes);
}

// The palette index of pixel (x, y) of a tile in the VDC's character format.
int32_t IndexInTile(const uint8_t* record, int32_t x, int32_t y) {
  // The leftmost pixel is in the highest bit: x = 0 reads bit 7, x = 7 reads bit 0.
  const int32_t bit = kPlaneBits - 1 - x;
  // Planes 0 and 1 alternate by row in the first half of the record, planes 2 and 3 in the second.
  // Row 3 of a 32-byte record is in bytes 6 and 7 and bytes 22 and 23.
  const uint8_t* low = record + 2 * y;
  const uint8_t* high = low + kTileRecordBytes / 2;
  // Plane 0 gives the lowest bit of the index: planes 0 to 3 holding 1, 0, 1, 1 make 1 + 4 + 8 =
  // 13.
  return ((low[0] >> bit) & 1) | (((low[1] >> bit) & 1) << 1) | (((high[0] >> bit) & 1) << 2) |
         (((high[1] >> bit) & 1) << 3);
}

RunFailure MapWordOutside(int32_t row, int32_t column, const std::string& what,
                          const std::string& held) {
  return Fail(Failure::kMapWordOutside, kResultMapFile,
              {std::to_string(row), std::to_string(column), what, held});
}

}  // namespace

RunFailure UnpackResultFile(int32_t file, const ResultLayout& layout, std::vector<uint8_t>& bytes) {
  // Files stored plain pass through untouched, and their size is not checked here.
  if (file == kResultPaletteFile || layout.compression == Compression::kNone) return {};
  const uint64_t most = MostBytes(file, layout);
  std::vector<uint8_t> data;
  // The length is tested first, so an overlong stream is never decoded. The decoder also gets the
  // largest size that the layout allows for the data.
  if (bytes.size() > MostStreamBytes(most) ||
      !DecodeZx0(bytes, data, nullptr, static_cast<size_t>(most))) {
    return Fail(Failure::kResultNotZx0, file, {StoredNameOf(file, layout)});
  }
  // The stream is replaced only once it has decoded. If the size check then refuses the data,
  // bytes already holds the decoded data.
  bytes = std::move(data);
  return CheckResultFileSize(file, bytes.size(), layout);
}

RunFailure CheckResultFileSize(int32_t file, uint64_t size, const ResultLayout& layout) {
  // An empty tile set is refused although 0 is a multiple of the record size, because a map word
  // must have some tile to name.
  const bool fits = file == kResultTileSetFile ? size > 0 && size % kTileRecordBytes == 0 &&
                                                     size <= MostBytes(file, layout)
                                               : size == MostBytes(file, layout);
  if (fits) return {};
  return Fail(Failure::kResultFileSize, file,
              {StoredNameOf(file, layout), std::to_string(size), AllowedSize(file, layout)});
}

RunFailure ReadResultFiles(const std::string& directory, const ResultLayout& layout,
                           ResultFiles& files) {
  // The order follows the file numbers 1 to 3, by which the loop picks the vector to fill.
  std::array<std::vector<uint8_t>*, 3> contents = {&files.palette, &files.tileSet, &files.map};
  for (int32_t file = kResultPaletteFile; file <= kResultMapFile; ++file) {
    std::vector<uint8_t>& bytes = *contents[static_cast<size_t>(file - 1)];
    bytes.clear();
    const std::string name = StoredNameOf(file, layout);
    // The first failure ends the reading: files read before it stay filled, and those after it
    // keep their old contents.
    if (RunFailure f = ReadResultFile(InDirectory(directory, name.c_str()), file, layout, bytes)) {
      return f;
    }
  }
  return {};
}

RunFailure DecodeResults(const ResultFiles& files, const ResultLayout& layout,
                         ResultPicture& picture) {
  // The sizes are checked here too, since the bytes may come from elsewhere than ReadResultFiles.
  // The indexing below has no other bounds check on the palette and map bytes. Compressed files
  // must have been unpacked before.
  if (RunFailure f = CheckResultFileSize(kResultPaletteFile, files.palette.size(), layout))
    return f;
  if (RunFailure f = CheckResultFileSize(kResultTileSetFile, files.tileSet.size(), layout))
    return f;
  if (RunFailure f = CheckResultFileSize(kResultMapFile, files.map.size(), layout)) return f;

  // From here on the picture is overwritten, so a map word refused later leaves it partly decoded.
  picture = ResultPicture{};
  picture.width = layout.width;
  picture.height = layout.height;
  picture.firstPalette = layout.firstPalette;
  picture.tileCount = static_cast<int32_t>(files.tileSet.size()) / kTileRecordBytes;
  // Colour words are stored low byte first: bytes 0xC7 and 0x01 make 0x01C7, which is green 7, red
  // 0, blue 7.
  for (size_t at = 0; at + 1 < files.palette.size(); at += 2) {
    const auto word = static_cast<uint16_t>(files.palette[at] | (files.palette[at + 1] << 8));
    picture.palettes.push_back(ColourCodeOfHardwareColour(word));
  }
  const ColourCode background = picture.palettes[0];
  const size_t pixels = static_cast<size_t>(layout.width) * layout.height;
  picture.pixels.resize(pixels);
  picture.indices.resize(pixels);
  picture.cellPalettes.resize(static_cast<size_t>(layout.Columns()) * layout.Rows());
  // Both ends of the ranges are inclusive: tile base 256 with 100 tiles gives characters 256 to
  // 355.
  const int32_t lastCharacter = layout.tileBase + picture.tileCount - 1;
  const int32_t lastPalette = layout.firstPalette + layout.paletteCount - 1;

  for (int32_t row = 0; row < layout.Rows(); ++row) {
    for (int32_t column = 0; column < layout.Columns(); ++column) {
      // Rows are mapWidth words apart, not Columns(): with a map of 64 words for 44 columns, row 1
      // starts at byte 128. The 20 fill words at the end of each row are never read or checked.
      const size_t at = 2 * (static_cast<size_t>(layout.mapWidth) * row + column);
      const int32_t word = files.map[at] | (files.map[at + 1] << 8);
      const int32_t character = word & (kCharacterNumbers - 1);
      const int32_t palette = word >> 12;
      // Both range checks must come before the pointers below are formed, as they keep these
      // inside the tile set and the colours.
      if (character < layout.tileBase || character > lastCharacter) {
        return MapWordOutside(row, column, "character " + std::to_string(character),
                              "bmp.set's characters " + std::to_string(layout.tileBase) + " to " +
                                  std::to_string(lastCharacter));
      }
      if (palette < layout.firstPalette || palette > lastPalette) {
        return MapWordOutside(row, column, "palette " + std::to_string(palette),
                              "bmp.pal's palettes " + std::to_string(layout.firstPalette) + " to " +
                                  std::to_string(lastPalette));
      }
      // The console's palette number is stored, not the position in the file; a reader of palettes
      // must subtract firstPalette.
      picture.cellPalettes[static_cast<size_t>(row * layout.Columns() + column)] =
          static_cast<uint8_t>(palette);
      // Character 260 with tile base 256 is tile 4, whose record starts at byte 128 of a set with
      // 32-byte records.
      const uint8_t* record = files.tileSet.data() +
                              static_cast<size_t>(character - layout.tileBase) * kTileRecordBytes;
      const ColourCode* colours =
          picture.palettes.data() +
          static_cast<size_t>(palette - layout.firstPalette) * kPaletteEntries;
      for (int32_t y = 0; y < kTileSize; ++y) {
        const size_t line = static_cast<size_t>(row * kTileSize + y) * layout.width;
        for (int32_t x = 0; x < kTileSize; ++x) {
          const int32_t index = IndexInTile(record, x, y);
          const size_t pixel = line + static_cast<size_t>(column * kTileSize + x);
          picture.indices[pixel] = static_cast<uint8_t>(index);
          // Index 0 shows the same background in every palette, so entry 0 of the later palettes
          // never reaches pixels. The index itself is still kept as 0 in indices.
          picture.pixels[pixel] = index == 0 ? background : colours[index];
        }
      }
    }
  }
  return {};
}

std::vector<uint8_t> ShownRgb(const ResultPicture& picture) {
  std::vector<uint8_t> rgb;
  rgb.reserve(picture.pixels.size() * kBytesPerPixel);
  // The pixels already have the background in place of index 0, so each colour converts by itself,
  // without a look at indices or palettes.
  for (const ColourCode code : picture.pixels) {
    rgb.push_back(static_cast<uint8_t>(DisplayedValue(RedLevel(code))));
    rgb.push_back(static_cast<uint8_t>(DisplayedValue(GreenLevel(code))));
    rgb.push_back(static_cast<uint8_t>(DisplayedValue(BlueLevel(code))));
  }
  return rgb;
}

}  // namespace pcebg
