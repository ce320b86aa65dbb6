// The picture file: format sniffing, and loading the pixel rows of a file or of bytes in memory.
#include "readers/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "results/file_io.h"

namespace pcebg {
namespace {

// A picture that is not a regular file is read whole; more than this cannot be a picture.
constexpr size_t kStreamLimitBytes = 64u << 20;
// A sprite sheet may be larger: 4096 x 4096 pixels of 16-bit RGBA, stored.
constexpr size_t kSheetLimitBytes = 160u << 20;

// The limit holds for input read to its end and for regular files that need decoding in memory. A
// BMP with plain rows in a regular file is read by its layout instead and is not measured against
// it.
size_t ReadLimitOf(SizeRule rule) {
  return rule == SizeRule::kSpriteSheet ? kSheetLimitBytes : kStreamLimitBytes;
}

// The failure of a picture file too large to be read whole.
RunFailure TooLargeFailure(const uint8_t* header, size_t size) {
  // The file has already shown one of the three signatures when LoadPicture comes here, so the
  // failure keeps to the kind of picture; the last return covers any other header.
  if (IsPngSignature(header, size)) return BadPicture(Failure::kPictureDamagedPng);
  if (IsJpegSignature(header, size)) return BadPicture(Failure::kPictureDamagedJpeg);
  if (IsBmpSignature(header, size)) return BadPicture(Failure::kPictureTruncated);
  return BadPicture(Failure::kNotABmp);
}

}  // namespace

// Tells a missing file from a missing directory by looking up the part before the last slash. For
// "pics/a.bmp" without a directory pics the answer is kPathNotFound; a bare "a.bmp" is always
// kFileNotFound.
Failure FailureOfMissingFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Failure::kFileNotFound;
  // For "/a.bmp" the slash is at 0 and the part before it would be empty, so the root is named
  // outright.
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Failure::kFileNotFound;
  return Failure::kPathNotFound;
}

// Closes the descriptor on every way out of a caller, early failures included; whoever needs it
// for longer must duplicate it.
FileToRead::~FileToRead() {
  if (fd >= 0) close(fd);
}

// After a failure past the open, the descriptor stays in file and is closed by its destructor.
// errno is taken straight after the failing call, before anything else can change it.
RunFailure OpenToRead(const std::string& path, int flags, int32_t slot, FileToRead& file) {
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (file.fd < 0) {
    RunFailure failure = FileFailure(errno, slot, path);
    if (failure.systemError == ENOENT) failure.failure = FailureOfMissingFile(path);
    return failure;
  }
  if (fstat(file.fd, &file.info) != 0) return FileFailure(errno, slot, path);
  // Opening a directory with O_RDONLY succeeds, so it has to be refused here rather than at the
  // first read.
  if (S_ISDIR(file.info.st_mode)) return FileFailure(EISDIR, slot, path);
  return {};
}

bool IsPngSignature(const uint8_t* bytes, size_t size) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
  return size >= kSignature.size() && std::memcmp(bytes, kSignature.data(), kSignature.size()) == 0;
}

bool IsJpegSignature(const uint8_t* bytes, size_t size) {
  return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool IsBmpSignature(const uint8_t* bytes, size_t size) {
  return size >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

std::vector<std::string_view> PictureFormats() {
  std::vector<std::string_view> formats = {"BMP"};
  if (PngDecoderBuilt()) formats.emplace_back("PNG");
  if (JpegDecoderBuilt()) formats.emplace_back("JPEG");
  return formats;
}

// A negative height counts as its absolute value, so -512 is checked as 512 rows, while the
// failure reports the height with its sign. With 64 bits, even the lowest 32-bit height can be
// negated without overflow.
RunFailure CheckPictureSize(int64_t width, int64_t height, SizeRule rule) {
  const int64_t rows = height < 0 ? -height : height;
  if (rule == SizeRule::kSpriteSheet) {
    if (width >= 1 && width <= kLargestSheetSide && rows >= 1 && rows <= kLargestSheetSide) {
      return {};
    }
    return BadPicture(Failure::kSheetTooLarge, {std::to_string(width), std::to_string(height)});
  }
  // The default run takes exactly one size; the other rule here takes a range whose sides must
  // both be whole numbers of tiles.
  const bool taken = rule == SizeRule::kDefaultRun
                         ? width == kPictureWidth && rows == kPictureHeight
                         : width >= kSmallestPictureSide && width <= kLargestPictureWidth &&
                               rows >= kSmallestPictureSide && rows <= kLargestPictureHeight &&
                               width % kTileSize == 0 && rows % kTileSize == 0;
  if (taken) return {};
  return BadPicture(
      rule == SizeRule::kDefaultRun ? Failure::kPictureSize : Failure::kPictureSizeOfQuality,
      {std::to_string(width), std::to_string(height)});
}

// All indices are checked before the first pixel is written, so a refused picture leaves its rows
// as they were. With 16 colours, index 15 passes and 16 is refused. The indices already run from
// the picture's top row down, hence topDown; palette entries are red, green, blue and go out
// reversed.
RunFailure PaintIndexedPicture(Picture& picture) {
  const auto colours = static_cast<uint32_t>(picture.paletteColours);
  for (const uint8_t index : picture.indices) {
    if (index >= colours) {
      return BadPicture(Failure::kPictureColourIndex,
                        {std::to_string(index), std::to_string(colours)});
    }
  }
  picture.rows.resize(picture.PixelBytes());
  picture.topDown = true;
  uint8_t* out = picture.rows.data();
  for (const uint8_t index : picture.indices) {
    const RgbColour& colour = picture.palette[index];
    *out++ = colour[2];
    *out++ = colour[1];
    *out++ = colour[0];
  }
  return {};
}

// Bytes with neither a PNG nor a JPEG signature go to the BMP decoder, whose header check has to
// judge them.
RunFailure LoadPictureFromBytes(const uint8_t* bytes, size_t size, Picture& picture,
                                SizeRule rule) {
  picture.ClearPalette();
  if (IsPngSignature(bytes, size)) return DecodePngPicture(bytes, size, picture, rule);
  if (IsJpegSignature(bytes, size)) return DecodeJpegPicture(bytes, size, picture, rule);
  return DecodeBmpPicture(bytes, size, picture, rule);
}

// May be called repeatedly. The negative fd sends PictureRow back to the rows in memory, and the
// negative chunkFirst makes the next stream load its first chunk afresh.
void StreamedRows::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  chunkFirst = -1;
}

// Gives the row from memory or from the chunk in use. A streamed row's pointer holds only until a
// call that loads another chunk, which overwrites the same buffer. On failure the result is null
// and failure is set.
const uint8_t* PictureRow(Picture& picture, int32_t y, RunFailure& failure) {
  const int32_t stored = StoredRowOf(picture, y);
  StreamedRows& streamed = picture.streamed;
  const size_t rowBytes = picture.StoredRowBytes();
  if (streamed.fd < 0) return picture.rows.data() + static_cast<size_t>(stored) * rowBytes;
  if (streamed.chunkFirst < 0 || stored < streamed.chunkFirst ||
      stored >= streamed.chunkFirst + kStreamedRowsAtOnce) {
    // The chunk that holds the row and those the pass takes next, in whichever direction the
    // pass goes through the file.
    const int32_t first = picture.topDown ? stored : std::max(0, stored - kStreamedRowsAtOnce + 1);
    // Fewer rows may be left than a chunk holds: with chunks of 16 rows and a height of 100, first
    // = 96 gives 4. Going upwards from stored row 99, first is 84 and the chunk holds rows 84 to
    // 99.
    const int32_t count = std::min(kStreamedRowsAtOnce, picture.height - first);
    streamed.chunk.resize(static_cast<size_t>(kStreamedRowsAtOnce) * rowBytes);
    const size_t want = static_cast<size_t>(count) * rowBytes;
    size_t got = 0;
    int error = 0;
    if (!ReadFullyAt(streamed.fd, streamed.chunk.data(), want,
                     streamed.dataOffset + static_cast<uint64_t>(first) * rowBytes, got, error)) {
      failure = FileFailure(error, kPictureSlot, streamed.path);
      return nullptr;
    }
    if (got != want) {  // the file was cut short since its header was checked
      failure = BadPicture(Failure::kPictureTruncated);
      failure.path = streamed.path;
      return nullptr;
    }
    streamed.chunkFirst = first;
  }
  return streamed.chunk.data() + static_cast<size_t>(stored - streamed.chunkFirst) * rowBytes;
}

RunFailure LoadPicture(const std::string& path, Picture& picture, SizeRule rule, bool streamRows) {
  // An earlier stream must end first, or PictureRow would go on reading the former file and its
  // descriptor would be lost.
  picture.streamed.Close();
  if (path.empty()) return Fail(Failure::kBadFileNameOrNumber, kPictureSlot);
  // The picture is only ever read: a missing one is an error, never an empty new file. A FIFO,
  // a terminal or a device is opened without waiting for it; ReadToEnd waits, and an interrupt
  // ends the wait.
  FileToRead file;
  if (RunFailure f = OpenToRead(path, O_NONBLOCK | O_NOCTTY, kPictureSlot, file)) return f;
  const int fd = file.fd;
  const struct stat& info = file.info;
  // Device and inode identify the file itself, whatever path leads to it.
  picture.device = static_cast<uint64_t>(info.st_dev);
  picture.inode = static_cast<uint64_t>(info.st_ino);
  picture.hasIdentity = true;

  int error = 0;
  size_t got = 0;
  // Such input has no usable size and cannot be read at an offset, so its rows end up in memory
  // even when streamRows is set.
  if (!S_ISREG(info.st_mode)) {
    std::vector<uint8_t> bytes;
    if (!ReadToEnd(fd, bytes, ReadLimitOf(rule), error))
      return FileFailure(error, kPictureSlot, path);
    return LoadPictureFromBytes(bytes.data(), bytes.size(), picture, rule);
  }

  const auto fileSize = static_cast<uint64_t>(info.st_size);
  std::array<uint8_t, kBmpHeaderProbeBytes> header{};
  // A file shorter than the probe is no error here: got says how many header bytes are real, and
  // the checks below go by it.
  if (!ReadFullyAt(fd, header.data(), header.size(), 0, got, error)) {
    return FileFailure(error, kPictureSlot, path);
  }
  picture.ClearPalette();
  BmpLayout layout;
  const bool bmp = IsBmpSignature(header.data(), got);
  if (!bmp && !IsPngSignature(header.data(), got) && !IsJpegSignature(header.data(), got)) {
    return BadPicture(Failure::kNotABmp);
  }
  if (bmp) {
    if (RunFailure failure = CheckBmpHeader(header.data(), got, fileSize, layout, rule)) {
      return failure;
    }
  }
  if (!bmp || !layout.HasPlainRows()) {
    // Every other kind of picture is decoded from the whole file in memory.
    if (fileSize > ReadLimitOf(rule)) return TooLargeFailure(header.data(), got);
    std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
    if (!ReadFullyAt(fd, bytes.data(), bytes.size(), 0, got, error)) {
      return FileFailure(error, kPictureSlot, path);
    }
    // Passes got, not fileSize, so that the decoder sees only bytes really read if the file has
    // shrunk meanwhile.
    return LoadPictureFromBytes(bytes.data(), got, picture, rule);
  }
  picture.topDown = layout.topDown;
  picture.SetSize(layout.width, layout.height);
  if (layout.dataOffset + static_cast<uint64_t>(picture.PixelBytes()) > fileSize) {
    return BadPicture(Failure::kPictureTruncated);
  }
  if (streamRows) {
    picture.rows.clear();
    // The FileToRead closes its own descriptor on return, so the stream needs a duplicate, which
    // StreamedRows::Close releases.
    picture.streamed.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (picture.streamed.fd < 0) return FileFailure(errno, kPictureSlot, path);
    picture.streamed.path = path;
    picture.streamed.dataOffset = layout.dataOffset;
    return {};
  }
  picture.rows.resize(picture.PixelBytes());
  if (!ReadFullyAt(fd, picture.rows.data(), picture.rows.size(), layout.dataOffset, got, error)) {
    return FileFailure(error, kPictureSlot, path);
  }
  // The size was checked above, but the file may have become shorter since.
  if (got != picture.rows.size()) return BadPicture(Failure::kPictureTruncated);
  return {};
}

}  // namespace pcebg
