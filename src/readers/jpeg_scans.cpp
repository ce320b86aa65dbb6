// The JPEG marker walk: the segments by their lengths, each scan's entropy-coded data up to the
// marker after it (a 0xFF byte not followed by 0x00 or a restart marker), up to EOI.
#include "readers/jpeg_scans.h"

#include <algorithm>

namespace pcebg {
namespace {

constexpr uint8_t kMarkerByte = 0xFF;
constexpr uint8_t kStuffedZero = 0x00;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kFirstRestart = 0xD0;
constexpr uint8_t kLastRestart = 0xD7;
constexpr uint8_t kTemporary = 0x01;
// SOF9 to SOF15 are the arithmetic-coded frames; 0xCC among them defines arithmetic conditioning.
constexpr uint8_t kFirstArithmeticFrame = 0xC9;
constexpr uint8_t kLastArithmeticFrame = 0xCF;
constexpr uint8_t kConditioning = 0xCC;
constexpr size_t kLengthBytes = 2;

bool IsRestart(uint8_t marker) { return marker >= kFirstRestart && marker <= kLastRestart; }

bool StandsAlone(uint8_t marker) {
  return marker == kStartOfImage || marker == kTemporary || IsRestart(marker);
}

// The offset of the marker after the entropy-coded data that starts at `at`, or `size` when the
// file ends first.
size_t EndOfScanData(const uint8_t* bytes, size_t size, size_t at) {
  for (; at + 1 < size; ++at) {
    if (bytes[at] != kMarkerByte) continue;
    const uint8_t next = bytes[at + 1];
    if (next != kStuffedZero && !IsRestart(next)) return at;
  }
  return size;
}

}  // namespace

JpegScans FindJpegScans(const uint8_t* bytes, size_t size) {
  JpegScans scans;
  if (size < 2 || bytes[0] != kMarkerByte || bytes[1] != kStartOfImage) return scans;
  size_t at = 2;
  while (at < size) {
    if (bytes[at] != kMarkerByte) return scans;
    // Any number of 0xFF fill bytes may stand before a marker.
    while (at < size && bytes[at] == kMarkerByte) ++at;
    if (at == size) return scans;
    const uint8_t marker = bytes[at++];
    if (marker == kEndOfImage) {
      scans.reachesEnd = true;
      return scans;
    }
    if (StandsAlone(marker)) continue;
    if (size - at < kLengthBytes) return scans;
    const size_t length = static_cast<size_t>(bytes[at] << 8 | bytes[at + 1]);
    if (length < kLengthBytes || length > size - at) return scans;
    if (marker >= kFirstArithmeticFrame && marker <= kLastArithmeticFrame &&
        marker != kConditioning) {
      scans.arithmetic = true;
    }
    const size_t segment = at;
    at += length;
    if (marker == kStartOfScan) {
      JpegScan scan;
      // The header: its length, the component count, two bytes a component, then the first and
      // last coefficient and the bit positions (the high nibble nonzero in a refinement).
      const size_t components = length > kLengthBytes ? bytes[segment + kLengthBytes] : 0;
      const size_t spectrum = segment + kLengthBytes + 1 + 2 * components;
      if (spectrum + 2 < at) {
        scan.refinesDc = bytes[spectrum] == 0 && (bytes[spectrum + 2] >> 4) != 0;
      }
      at = EndOfScanData(bytes, size, at);
      if (at == size) return scans;
      scan.end = at;
      scans.scans.push_back(scan);
    }
  }
  return scans;
}

std::vector<uint8_t> WithZerosAfterScan(const uint8_t* bytes, size_t end, size_t zeros) {
  std::vector<uint8_t> padded(end + zeros + 2, 0);
  std::copy(bytes, bytes + end, padded.begin());
  padded[end + zeros] = kMarkerByte;
  padded[end + zeros + 1] = kEndOfImage;
  return padded;
}

}  // namespace pcebg
