// The picture file: format sniffing, the BMP header check and loading the pixel rows.
#include "picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "binary_file.h"

namespace pcebg {
namespace {

constexpr size_t kBmpHeaderBytes = 54;
constexpr uint32_t kMinimumInfoHeaderBytes = 40;
constexpr uint16_t kBitsPerPixel = 24;
// A picture that is not a regular file is read whole; more than this cannot be a picture.
constexpr size_t kStreamLimitBytes = 64u << 20;

uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Word32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

RunFailure FileFailure(Failure failure) {
  RunFailure result;
  result.failure = failure;
  result.slot = kPictureSlot;
  return result;
}

// A missing picture is "File not found" when its directory exists, else "Path not found".
Failure FailureOfMissingPicture(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Failure::kFileNotFound;
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Failure::kFileNotFound;
  return Failure::kPathNotFound;
}

[[nodiscard]] bool ReadFullyAt(int fd, uint8_t* bytes, size_t size, uint64_t offset, size_t& got,
                               int& error) {
  got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

[[nodiscard]] bool ReadStream(int fd, std::vector<uint8_t>& bytes, int& error) {
  std::array<uint8_t, 65536> chunk{};
  while (bytes.size() <= kStreamLimitBytes) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  return true;
}

void CopyRows(const uint8_t* rows, Picture& picture) {
  picture.rows.assign(rows, rows + kPixelDataBytes);
}

}  // namespace

RunFailure BadPicture(std::string detail) {
  RunFailure failure;
  failure.failure = Failure::kBadPicture;
  failure.slot = kPictureSlot;
  failure.detail = std::move(detail);
  return failure;
}

bool IsPngSignature(const uint8_t* bytes, size_t size) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
  return size >= kSignature.size() && std::memcmp(bytes, kSignature.data(), kSignature.size()) == 0;
}

RunFailure CheckBmpHeader(const uint8_t* header, size_t headerBytes, uint64_t fileSize,
                          BmpLayout& layout) {
  if (headerBytes < kBmpHeaderBytes || fileSize < kBmpHeaderBytes) {
    return BadPicture("not a BMP file");
  }
  if (header[0] != 'B' || header[1] != 'M') return BadPicture("not a BMP file");
  if (Word32(header + 14) < kMinimumInfoHeaderBytes) return BadPicture("not a BMP file");
  if (Word16(header + 26) != 1) return BadPicture("not a BMP file");
  const auto width = static_cast<int32_t>(Word32(header + 18));
  const auto height = static_cast<int32_t>(Word32(header + 22));
  if (width != kPictureWidth || (height != kPictureHeight && height != -kPictureHeight)) {
    return BadPicture(std::to_string(width) + " x " + std::to_string(height) + " pixels, not " +
                      std::to_string(kPictureWidth) + " x " + std::to_string(kPictureHeight));
  }
  const uint16_t bits = Word16(header + 28);
  if (bits != kBitsPerPixel) {
    return BadPicture(std::to_string(bits) + " bits per pixel, not " +
                      std::to_string(kBitsPerPixel));
  }
  if (Word32(header + 30) != 0) return BadPicture("compressed");
  layout.dataOffset = Word32(header + 10);
  layout.topDown = height < 0;
  if (static_cast<uint64_t>(layout.dataOffset) + kPixelDataBytes > fileSize) {
    return BadPicture("file ends inside the pixel data");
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
  if (path.empty()) return FileFailure(Failure::kBadFileNameOrNumber);
  // The picture is only ever read: a missing one is an error, never an empty new file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return FileFailure(error == ENOENT ? FailureOfMissingPicture(path) : FailureOfErrno(error));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};

  struct stat info {};
  if (fstat(fd, &info) != 0) return FileFailure(FailureOfErrno(errno));
  if (S_ISDIR(info.st_mode)) return FileFailure(Failure::kPathFileAccessError);
  picture.device = static_cast<uint64_t>(info.st_dev);
  picture.inode = static_cast<uint64_t>(info.st_ino);
  picture.hasIdentity = true;

  int error = 0;
  size_t got = 0;
  if (!S_ISREG(info.st_mode)) {
    std::vector<uint8_t> bytes;
    if (!ReadStream(fd, bytes, error)) return FileFailure(FailureOfErrno(error));
    return LoadPictureFromBytes(bytes.data(), bytes.size(), picture);
  }

  const auto fileSize = static_cast<uint64_t>(info.st_size);
  std::array<uint8_t, kBmpHeaderBytes> header{};
  if (!ReadFullyAt(fd, header.data(), header.size(), 0, got, error)) {
    return FileFailure(FailureOfErrno(error));
  }
  if (IsPngSignature(header.data(), got)) {
    if (fileSize > kStreamLimitBytes) return BadPicture("damaged PNG");
    std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
    if (!ReadFullyAt(fd, bytes.data(), bytes.size(), 0, got, error)) {
      return FileFailure(FailureOfErrno(error));
    }
    return DecodePngPicture(bytes.data(), got, picture);
  }
  BmpLayout layout;
  if (RunFailure failure = CheckBmpHeader(header.data(), got, fileSize, layout)) return failure;
  picture.topDown = layout.topDown;
  picture.rows.resize(kPixelDataBytes);
  if (!ReadFullyAt(fd, picture.rows.data(), picture.rows.size(), layout.dataOffset, got, error)) {
    return FileFailure(FailureOfErrno(error));
  }
  if (got != picture.rows.size()) return BadPicture("file ends inside the pixel data");
  return {};
}

}  // namespace pcebg
