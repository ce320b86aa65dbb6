// Whole transfers on the host's file descriptors.
#include "results/file_io.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "run/interrupts.h"

namespace pcebg {
namespace {

// True when a call that failed with EINTR should be made again: the signal was not one of the
// run's interrupts.
bool RetryAfter(int error) { return error == EINTR && PendingInterrupt() == 0; }

// Waits until fd has data or its writer has gone. The interrupts are held from the last look at
// them into the wait, which lets them in again, so that none slips in between and is missed.
bool WaitReadable(int fd, int& error) {
  const InterruptHold hold;
  while (true) {
    if (PendingInterrupt() != 0 || hold.HeldInterrupt() != 0) {
      error = EINTR;
      return false;
    }
    pollfd wanted{fd, POLLIN, 0};
    if (ppoll(&wanted, 1, nullptr, &hold.Unheld()) >= 0) return true;
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

}  // namespace

bool ReadFullyAt(int fd, uint8_t* bytes, size_t size, uint64_t offset, size_t& got, int& error) {
  got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (RetryAfter(errno)) continue;
      error = errno;
      return false;
    }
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
      if (RetryAfter(errno)) continue;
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
  // A FIFO opened before its writer reads as ended: the first read waits for the writer.
  bool waited = false;
  while (bytes.size() <= limit) {
    if (!waited && !WaitReadable(fd, error)) return false;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      waited = false;
      if (errno == EAGAIN || RetryAfter(errno)) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    waited = true;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  return true;
}

}  // namespace pcebg
