// The JPEG decoder: a JPEG of a size that the run takes, baseline or progressive, colour or grey,
// into the picture's rows with libjpeg-turbo's TurboJPEG interface. EXIF orientation is not
// applied: the rows are taken as the file stores them.
#include <turbojpeg.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "readers/jpeg_scans.h"
#include "readers/picture_file.h"
#include "readers/shared_library.h"

namespace pcebg {
namespace {

// libjpeg-turbo is loaded when the first JPEG picture comes, so that a run on another picture
// never loads it (and the library is no hard dependency of the program).
struct TurboJpegLibrary {
  decltype(&tjInitDecompress) initDecompress = nullptr;
  decltype(&tjDecompressHeader3) decompressHeader = nullptr;
  decltype(&tjDecompress2) decompress = nullptr;
  decltype(&tjGetErrorStr2) errorText = nullptr;
  decltype(&tjDestroy) destroy = nullptr;
};

const BoundLibrary<TurboJpegLibrary>& LoadTurboJpeg() {
  static const BoundLibrary<TurboJpegLibrary> library = [] {
    static SharedLibrary file("libturbojpeg.so.0");
    BoundLibrary<TurboJpegLibrary> bound;
    TurboJpegLibrary& f = bound.functions;
    bound.status = file.Bind({{"tjInitDecompress", f.initDecompress},
                              {"tjDecompressHeader3", f.decompressHeader},
                              {"tjDecompress2", f.decompress},
                              {"tjGetErrorStr2", f.errorText},
                              {"tjDestroy", f.destroy}});
    return bound;
  }();
  return library;
}

struct HandleDeleter {
  void operator()(void* handle) const { LoadTurboJpeg().functions.destroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// A warning (a file cut short, say) stops the decoding like an error: a damaged file is never
// converted as if it were whole. A progressive file of more than 500 scans is refused too, so
// that a hostile one cannot keep the decoder busy.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// The zero bytes that an arithmetic-coded scan may lean on past the end of its data. libjpeg's
// encoder leaves out the zero bytes it would end with: each decision of the likelier outcome
// after the last other one adds to them. Decisions of an adaptive probability soon cost almost
// nothing (a scan of a 1024 x 512 picture flat below its first 16 rows leans on fewer than 20
// bytes); those of the fixed even odds (the signs and correction bits of the coefficients) cost
// more than half a bit each, so the bound keeps room for thousands of them. A scan cut short (and
// followed by EOI or the next scan), or a frame header that claims more pixels than the data
// holds, needs many thousands of bytes.
constexpr size_t kZerosAScanMayNeed = 256;
// The scans of an arithmetic-coded file are checked one decoding each: more than these are
// refused, so that the checks cannot keep the decoder busy either.
constexpr size_t kMostArithmeticScans = 64;

RunFailure OutOfMemory() {
  RunFailure failure = Fail(Failure::kOutOfMemory, kPictureSlot);
  failure.systemError = ENOMEM;
  return failure;
}

// The failure of a call that TurboJPEG refused: a want of memory (libjpeg's "Insufficient
// memory", TurboJPEG's "Memory allocation failure") is not the file's fault.
RunFailure Refused(const TurboJpegLibrary& turbo, void* handle) {
  const char* text = turbo.errorText(handle);
  const std::string_view reason = text == nullptr ? "" : text;
  if (reason.find("emory") != std::string_view::npos) return OutOfMemory();
  return BadPicture(Failure::kPictureDamagedJpeg);
}

// Each scan of an arithmetic-coded file decoded once more with zeros after its data and EOI
// after them: when the decoder is content with its data it stops at the zeros it did not need,
// whose skipping is a warning; when it takes them all and decodes on, the scan was short of data.
// The copies are decoded at an eighth of the size: the scans' data is read all the same. A scan
// that refines the DC coefficients is left out: it is a decision of even odds for every block
// (a thousand bytes of zeros over a flat 1024 x 512 picture), and it holds one bit of each.
RunFailure CheckArithmeticScans(const TurboJpegLibrary& turbo, void* handle, const uint8_t* bytes,
                                const JpegScans& scans, int width, int height) {
  if (scans.scans.size() > kMostArithmeticScans) return BadPicture(Failure::kPictureDamagedJpeg);
  const tjscalingfactor eighth{1, 8};
  const int smallWidth = TJSCALED(width, eighth);
  const int smallHeight = TJSCALED(height, eighth);
  std::vector<uint8_t> rows(static_cast<size_t>(smallWidth) * static_cast<size_t>(smallHeight));
  for (const JpegScan& scan : scans.scans) {
    if (scan.refinesDc) continue;
    const std::vector<uint8_t> padded = WithZerosAfterScan(bytes, scan.end, kZerosAScanMayNeed);
    if (turbo.decompress(handle, padded.data(), padded.size(), rows.data(), smallWidth, smallWidth,
                         smallHeight, TJPF_GRAY, kDecodeFlags) == 0) {
      return BadPicture(Failure::kPictureDamagedJpeg);
    }
    const char* text = turbo.errorText(handle);
    if (text != nullptr && std::string_view(text).find("emory") != std::string_view::npos) {
      return OutOfMemory();
    }
  }
  return {};
}

}  // namespace

bool JpegDecoderBuilt() { return true; }

RunFailure DecodeJpegPicture(const uint8_t* bytes, size_t size, Picture& picture, SizeRule rule) {
  const BoundLibrary<TurboJpegLibrary>& library = LoadTurboJpeg();
  if (library.status == LibraryStatus::kOutOfMemory) return OutOfMemory();
  if (!library.loaded()) return BadPicture(Failure::kPictureNoJpegSupport);
  const TurboJpegLibrary& turbo = library.functions;
  Handle handle(turbo.initDecompress());
  if (!handle) return OutOfMemory();  // it fails only to allocate
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourSpace = 0;
  if (turbo.decompressHeader(handle.get(), bytes, size, &width, &height, &subsampling,
                             &colourSpace) != 0) {
    return Refused(turbo, handle.get());
  }
  if (width <= 0 || height <= 0) return BadPicture(Failure::kPictureDamagedJpeg);
  if (colourSpace == TJCS_CMYK || colourSpace == TJCS_YCCK) {
    return BadPicture(Failure::kPictureCmykJpeg);
  }
  if (RunFailure failure = CheckPictureSize(width, height, rule)) return failure;
  // Every scan whole and EOI after the last: the decoder does not always notice data that ends
  // early (an arithmetic-coded scan takes the missing bytes as zeros).
  const JpegScans scans = FindJpegScans(bytes, size);
  if (!scans.reachesEnd) return BadPicture(Failure::kPictureDamagedJpeg);
  picture.SetSize(width, height);
  picture.rows.resize(picture.PixelBytes());
  picture.topDown = true;
  if (turbo.decompress(handle.get(), bytes, size, picture.rows.data(), width,
                       static_cast<int>(picture.StoredRowBytes()), height, TJPF_BGR,
                       kDecodeFlags) != 0) {
    return Refused(turbo, handle.get());
  }
  if (scans.arithmetic) {
    return CheckArithmeticScans(turbo, handle.get(), bytes, scans, width, height);
  }
  return {};
}

}  // namespace pcebg
