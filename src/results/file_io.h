// Whole transfers on the host's file descriptors: the loops that retry interrupted and partial
// reads and writes, shared by the picture reader and the file layer. A transfer that a signal
// interrupts goes on, unless the signal is one of the run's interrupts: then it fails with EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pcebg {

// Reads up to size bytes at offset; got is what the file supplied (less at its end). False,
// with the error number, when a read fails.
[[nodiscard]] bool ReadFullyAt(int fd, uint8_t* bytes, size_t size, uint64_t offset, size_t& got,
                               int& error);

// Writes size bytes at offset; done is what was stored. False, with the error number, when a
// write fails or stores nothing (ENOSPC then).
[[nodiscard]] bool WriteFullyAt(int fd, const uint8_t* bytes, size_t size, uint64_t offset,
                                size_t& done, int& error);

// Reads a stream (a pipe, a FIFO, a terminal, a device) opened with O_NONBLOCK to its end, or
// until more than limit bytes have come. It waits for data in poll, so that an interrupt ends the
// wait (EINTR) however long the writer takes, even a FIFO that no writer has opened yet.
[[nodiscard]] bool ReadToEnd(int fd, std::vector<uint8_t>& bytes, size_t limit, int& error);

}  // namespace pcebg
