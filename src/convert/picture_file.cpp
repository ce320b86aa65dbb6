// The picture file: format sniffing, the BMP header check and loading the pixel rows.
#include "picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace pcebg {
namespace {

// Turns a picture file into the pixel rows and row order of a Picture, and tells a missing file
// from a missing directory. A regular file is read by position: the first 54 bytes decide between
// PNG and BMP, and a BMP's rows then go straight into the picture. Anything else that can be
// opened, except a directory, is read whole and takes the in-memory path. Both paths share the
// signature test and the header check, which must succeed before the layout is used.
constexpr size_t kBmpHeaderBytes = 54;
constexpr uint32_t kMinimumInfoHeaderBytes = 40;
constexpr uint16_t kBitsPerPixel = 24;
// A picture that is not a regular file is read whole; more than this cannot be a picture.
constexpr size_t kStreamLimitBytes = 64u << 20;

// Built byte by byte, low byte first, so neither host byte order nor alignment matters: 0x60, 0x01
// gives 0x60 + 0x100 = 352.
uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Word32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The caller must have checked that kPixelDataBytes bytes follow rows; nothing is tested here.
void CopyRows(const uint8_t* rows, Picture& picture) {
  picture.rows.assign(rows, rows + kPixelDataBytes);
}

}  // namespace

Failure FailureOfMissingFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name lies in the current directory, so only the file itself can be missing.
  if (slash == std::string::npos) return Failure::kFileNotFound;
  // For "/a.bmp" the slash is at 0 and the text before it is empty, so the root is named outright.
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Failure::kFileNotFound;
  return Failure::kPathNotFound;
}

bool IsPngSignature(const uint8_t* bytes, size_t size) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
  return size >= kSignature.size() && std::memcmp(bytes, kSignature.data(), kSignature.size()) == 0;
}

RunFailure CheckBmpHeader(const uint8_t* header, size_t headerBytes, uint64_t fileSize,
                          BmpLayout& layout) {
  if (headerBytes < kBmpHeaderBytes || fileSize < kBmpHeaderBytes) {
    return BadPicture(Failure::kNotABmp);
  }
  if (header[0] != 'B' || header[1] != 'M') return BadPicture(Failure::kNotABmp);
  // A shorter info header may lay out its fields differently, so this comes before the reads at
  // offsets 18 to 30.
  if (Word32(header + 14) < kMinimumInfoHeaderBytes) return BadPicture(Failure::kNotABmp);
  if (Word16(header + 26) != 1) return BadPicture(Failure::kNotABmp);
  const auto width = static_cast<int32_t>(Word32(header + 18));
  // The sign carries the row order: bytes 20 FF FF FF read as -224, a picture stored top row
  // first.
  const auto height = static_cast<int32_t>(Word32(header + 22));
  if (width != kPictureWidth || (height != kPictureHeight && height != -kPictureHeight)) {
    return BadPicture(Failure::kPictureSize, {std::to_string(width), std::to_string(height)});
  }
  const uint16_t bits = Word16(header + 28);
  if (bits != kBitsPerPixel) {
    return BadPicture(Failure::kPictureDepth, {std::to_string(bits)});
  }
  if (Word32(header + 30) != 0) return BadPicture(Failure::kPictureCompressed);
  layout.dataOffset = Word32(header + 10);
  layout.topDown = height < 0;
  // Added in 64 bits, so a huge offset cannot wrap round and pass. With 352 x 224 x 3 = 236544
  // pixel bytes, an offset of 54 needs a file of at least 236598 bytes.
  if (static_cast<uint64_t>(layout.dataOffset) + kPixelDataBytes > fileSize) {
    return BadPicture(Failure::kPictureTruncated);
  }
  return {};
}

RunFailure LoadPictureFromBytes(const uint8_t* bytes, size_t size, Picture& picture) {
  if (IsPngSignature(bytes, size)) return DecodePngPicture(bytes, size, picture);
  BmpLayout layout;
  if (RunFailure failure = CheckBmpHeader(bytes, size, size, layout)) return failure;
  picture.topDown = layout.topDown;
  CopyRows(bytes + layout.dataOffset, picture);
  return {};
}

RunFailure LoadPicture(const std::string& path, Picture& picture) {
  if (path.empty()) return Fail(Failure::kBadFileNameOrNumber, kPictureSlot);
  // The picture is only ever read: a missing one is an error, never an empty new file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    RunFailure failure = FileFailure(errno, kPictureSlot, path);
    // ENOENT also arises when a directory on the path is missing, so the path decides which
    // failure is reported.
    if (failure.systemError == ENOENT) failure.failure = FailureOfMissingFile(path);
    return failure;
  }
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};

  struct stat info {};
  if (fstat(fd, &info) != 0) return FileFailure(errno, kPictureSlot, path);
  if (S_ISDIR(info.st_mode)) return FileFailure(EISDIR, kPictureSlot, path);
  // Recorded before the contents are examined, so the identity is set even if loading fails later.
  picture.device = static_cast<uint64_t>(info.st_dev);
  picture.inode = static_cast<uint64_t>(info.st_ino);
  picture.hasIdentity = true;

  int error = 0;
  size_t got = 0;
  // A pipe or device has no dependable size and may not allow reads by position.
  if (!S_ISREG(info.st_mode)) {
    std::vector<uint8_t> bytes;
    if (!ReadToEnd(fd, bytes, kStreamLimitBytes, error))
      return FileFailure(error, kPictureSlot, path);
    return LoadPictureFromBytes(bytes.data(), bytes.size(), picture);
  }

  const auto fileSize = static_cast<uint64_t>(info.st_size);
  std::array<uint8_t, kBmpHeaderBytes> header{};
  if (!ReadFullyAt(fd, header.data(), header.size(), 0, got, error)) {
    return FileFailure(error, kPictureSlot, path);
  }
  // got may be below 54 for a short file, so both format checks receive it instead of the buffer
  // size.
  if (IsPngSignature(header.data(), got)) {
    // Tested before the buffer is allocated, since its size comes from the file.
    if (fileSize > kStreamLimitBytes) return BadPicture(Failure::kPictureDamagedPng);
    std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
    if (!ReadFullyAt(fd, bytes.data(), bytes.size(), 0, got, error)) {
      return FileFailure(error, kPictureSlot, path);
    }
    return DecodePngPicture(bytes.data(), got, picture);
  }
  BmpLayout layout;
  if (RunFailure failure = CheckBmpHeader(header.data(), got, fileSize, layout)) return failure;
  picture.topDown = layout.topDown;
  picture.rows.resize(kPixelDataBytes);
  if (!ReadFullyAt(fd, picture.rows.data(), picture.rows.size(), layout.dataOffset, got, error)) {
    return FileFailure(error, kPictureSlot, path);
  }
  // The file can shrink after fstat, so the header check alone does not prove that all rows
  // arrived.
  if (got != picture.rows.size()) return BadPicture(Failure::kPictureTruncated);
  return {};
}

}  // namespace pcebg
