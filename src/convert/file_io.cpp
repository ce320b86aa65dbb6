// Whole transfers on the host's file descriptors.
#include "file_io.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace pcebg {

bool ReadFullyAt(int fd, uint8_t* bytes, size_t size, uint64_t offset, size_t& got, int& error) {
  got = 0;
  while (got < size) {
    // Each round continues where the last short read ended; pread leaves the descriptor's own
    // position alone.
    const ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // The end of the file is no error: the result is true with got below size, so the caller has
    // to compare the two.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFullyAt(int fd, const uint8_t* bytes, size_t size, uint64_t offset, size_t& done,
                  int& error) {
  done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = ENOSPC;  // the file system took nothing: a write stored only in part
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadToEnd(int fd, std::vector<uint8_t>& bytes, size_t limit, int& error) {
  std::array<uint8_t, 65536> chunk{};
  // The limit is checked between chunks, so bytes may end up longer than limit by up to one chunk;
  // a size above limit tells the caller that the input was too long.
  while (bytes.size() <= limit) {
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

}  // namespace pcebg
