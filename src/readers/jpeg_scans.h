// The layout of a JPEG file's markers: where the entropy-coded data of each scan ends, whether
// the file reaches its EOI marker, and whether its frame is arithmetic-coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pcebg {

struct JpegScan {
  size_t end = 0;          // the offset of the marker that ends its data
  bool refinesDc = false;  // a progressive scan of the next bit of the DC coefficients
};

struct JpegScans {
  bool reachesEnd = false;  // every segment and scan is whole, and EOI follows the last
  bool arithmetic = false;  // the frame header is one of the arithmetic-coded kinds
  std::vector<JpegScan> scans;
};

// Walks the markers from SOI on, over each scan's data, to EOI; bytes after EOI are left alone.
JpegScans FindJpegScans(const uint8_t* bytes, size_t size);

// An arithmetic decoder takes the missing bytes past the end of a scan's data as zeros: the
// encoder leaves out the zero bytes it would end with. The first `end` bytes of the file with
// `zeros` zero bytes and EOI after them: a decoder that needs more of the zeros than the scan's
// encoder can have left out is short of data.
std::vector<uint8_t> WithZerosAfterScan(const uint8_t* bytes, size_t end, size_t zeros);

}  // namespace pcebg
