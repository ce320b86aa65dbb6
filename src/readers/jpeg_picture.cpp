// The JPEG decoder: a JPEG of a size that the run takes, baseline or progressive, colour or grey,
// into the picture's rows with libjpeg-turbo's TurboJPEG interface. EXIF orientation is not
// applied: the rows are taken as the file stores them.
#include <dlfcn.h>
#include <turbojpeg.h>

#include <memory>
#include <string>

#include "readers/picture_file.h"

namespace pcebg {
namespace {

// libjpeg-turbo is loaded when the first JPEG picture comes, so that a run on another picture
// never loads it (and the library is no hard dependency of the program).
struct TurboJpegLibrary {
  decltype(&tjInitDecompress) initDecompress = nullptr;
  decltype(&tjDecompressHeader3) decompressHeader = nullptr;
  decltype(&tjDecompress2) decompress = nullptr;
  decltype(&tjDestroy) destroy = nullptr;
};

template <typename Function>
bool Resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

// The library, or nullptr when it cannot be loaded.
const TurboJpegLibrary* LoadTurboJpeg() {
  static const TurboJpegLibrary* const library = []() -> const TurboJpegLibrary* {
    static TurboJpegLibrary loaded;
    void* handle = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const bool complete = Resolve(handle, "tjInitDecompress", loaded.initDecompress) &&
                          Resolve(handle, "tjDecompressHeader3", loaded.decompressHeader) &&
                          Resolve(handle, "tjDecompress2", loaded.decompress) &&
                          Resolve(handle, "tjDestroy", loaded.destroy);
    return complete ? &loaded : nullptr;
  }();
  return library;
}

struct HandleDeleter {
  void operator()(void* handle) const { LoadTurboJpeg()->destroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// A warning (a file cut short, say) stops the decoding like an error: a damaged file is never
// converted as if it were whole. A progressive file of more than 500 scans is refused too, so
// that a hostile one cannot keep the decoder busy.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

}  // namespace

bool JpegDecoderBuilt() { return true; }

RunFailure DecodeJpegPicture(const uint8_t* bytes, size_t size, Picture& picture) {
  const TurboJpegLibrary* turbo = LoadTurboJpeg();
  if (turbo == nullptr) return BadPicture(Failure::kPictureNoJpegSupport);
  Handle handle(turbo->initDecompress());
  if (!handle) return BadPicture(Failure::kPictureDamagedJpeg);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourSpace = 0;
  if (turbo->decompressHeader(handle.get(), bytes, size, &width, &height, &subsampling,
                              &colourSpace) != 0 ||
      width <= 0 || height <= 0) {
    return BadPicture(Failure::kPictureDamagedJpeg);
  }
  if (colourSpace == TJCS_CMYK || colourSpace == TJCS_YCCK) {
    return BadPicture(Failure::kPictureCmykJpeg);
  }
  if (RunFailure failure = CheckPictureSize(width, height, picture.sizeRule)) return failure;
  picture.SetSize(width, height);
  picture.rows.resize(picture.PixelBytes());
  picture.topDown = true;
  if (turbo->decompress(handle.get(), bytes, size, picture.rows.data(), width,
                        static_cast<int>(picture.StoredRowBytes()), height, TJPF_BGR,
                        kDecodeFlags) != 0) {
    return BadPicture(Failure::kPictureDamagedJpeg);
  }
  return {};
}

}  // namespace pcebg
